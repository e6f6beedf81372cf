#pragma once

#include "encoding/Quality.h"
#include "platform/CaptureService.h"
#include "platform/Preferences.h"
#include "session/RecordingTiming.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// What the user chose to record and how: the source, the region, the preset, the rate, the
// sound, the pointer and the countdown. Regions are remembered per display in the preference
// store; the rest lasts for the session.
class RecordingSettings {
public:
    // Followed by the display id: the last region chosen on that display, "X,Y,WxH".
    static constexpr const char* kRegionPreferenceKeyPrefix = "region/";

    // The store outlives this.
    explicit RecordingSettings(Preferences& preferences) : preferences_(preferences) {}

    uint32_t displayID() const { return displayID_; }
    uint32_t windowID() const { return windowID_; }
    bool windowMode() const { return windowMode_; }
    // A region of the chosen display is recorded rather than all of it (not in window mode).
    bool regionMode() const { return regionMode_ && !windowMode_; }
    // The region of the chosen display, in its pixels: the one set, else the one remembered
    // for that display; none when there is neither.
    const std::optional<Rect>& region() const { return region_; }
    // The region remembered for a display, as it was chosen (it may not fit the display now).
    std::optional<Rect> rememberedRegion(uint32_t displayID) const;
    Quality quality() const { return quality_; }
    int fps() const { return fps_; }
    bool systemSound() const { return systemSound_; }
    // Whose sound the system sound is: these applications only (by name or binary, ignoring
    // case); empty: everything the computer plays. For this session only.
    const std::vector<std::string>& soundApplications() const { return soundApplications_; }
    bool microphone() const { return microphone_; }
    // The input to record; empty for the server's default input.
    const std::string& microphoneDevice() const { return microphoneDevice_; }
    // The input to open: none for the server's default.
    std::optional<std::string> microphoneDeviceOrDefault() const;
    bool cursor() const { return cursor_; }
    bool countdownEnabled() const { return countdownEnabled_; }
    const RecordingTiming& timing() const { return timing_; }

    // Window mode and region mode exclude each other: turning one on turns the other off.
    void setWindowMode(bool on);
    void setRegionMode(bool on);
    // Choosing a display brings back the region remembered for it.
    void setDisplayID(uint32_t id);
    void setWindowID(uint32_t id) { windowID_ = id; }
    // Pixels of the chosen display, as recordableRegion() makes them; checked against the
    // display when the recording starts. For this session only.
    void setRegion(std::optional<Rect> region) { region_ = region; }
    // The region the user drew on the chosen display: made recordable, set, and remembered for
    // that display.
    void chooseRegion(const Rect& drawn);
    void setQuality(Quality quality) { quality_ = quality; }
    void setFps(int fps) { fps_ = fps; }
    void setSystemSound(bool on) { systemSound_ = on; }
    void setSoundApplications(std::vector<std::string> applications) { soundApplications_ = std::move(applications); }
    void setMicrophone(bool on) { microphone_ = on; }
    void setMicrophoneDevice(std::string device) { microphoneDevice_ = std::move(device); }
    void setCursor(bool on) { cursor_ = on; }
    void setCountdownEnabled(bool on) { countdownEnabled_ = on; }
    // Not stored: a schedule is for one occasion.
    void setTiming(RecordingTiming timing) { timing_ = std::move(timing); }

private:
    Preferences& preferences_;
    uint32_t displayID_ = 0;
    uint32_t windowID_ = 0;
    bool windowMode_ = false;
    bool regionMode_ = false;
    std::optional<Rect> region_;
    Quality quality_ = Quality::clear;
    int fps_ = 60;
    bool systemSound_ = true;
    std::vector<std::string> soundApplications_;
    bool microphone_ = false;
    std::string microphoneDevice_;
    bool cursor_ = true;
    bool countdownEnabled_ = true;
    RecordingTiming timing_;
};

}  // namespace tarvo
