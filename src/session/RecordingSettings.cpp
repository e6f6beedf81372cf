/*
 * Regions pass through the preference store as text, keyed by display, so a drawn one survives a
 * switch to another display and back.
 */
#include "session/RecordingSettings.h"

#include "session/CaptureRegion.h"

namespace tarvo {

std::optional<Rect> RecordingSettings::rememberedRegion(uint32_t displayID) const
{
    const auto stored = preferences_.string(kRegionPreferenceKeyPrefix + std::to_string(displayID));
    return stored ? parseRegion(*stored) : std::nullopt;
}

std::optional<std::string> RecordingSettings::microphoneDeviceOrDefault() const
{
    return microphoneDevice_.empty() ? std::nullopt : std::optional<std::string>(microphoneDevice_);
}

void RecordingSettings::setWindowMode(bool on)
{
    // Turning a mode off leaves the other as it was, so both can be off.
    if (on)
        regionMode_ = false;
    windowMode_ = on;
}

void RecordingSettings::setRegionMode(bool on)
{
    if (on)
        windowMode_ = false;
    regionMode_ = on;
}

void RecordingSettings::setDisplayID(uint32_t id)
{
    // Assigned even when nothing is remembered, so the previous display's region does not carry
    // over.
    region_ = rememberedRegion(id);
    displayID_ = id;
}

void RecordingSettings::chooseRegion(const Rect& drawn)
{
    const Rect recorded = recordableRegion(drawn);
    // The key uses the current display, 3 giving "region/3", so setDisplayID must come first.
    preferences_.setString(kRegionPreferenceKeyPrefix + std::to_string(displayID_), regionText(recorded));
    region_ = recorded;
}

}  // namespace tarvo
