#pragma once

#include "platform/AudioCapture.h"
#include "platform/CaptureService.h"
#include "platform/Preferences.h"

#include <memory>
#include <optional>

namespace tarvo::portal {

class PortalCapture;

// The screen-capture service of a Wayland desktop: its ScreenCast portal picks the screen or
// window (its own dialog, or a choice it keeps for us as a restore token, one per kind of
// source, in the preferences) and streams it over PipeWire. The program cannot list windows
// there: window mode offers one entry, the dialog's choice.
class PortalCaptureService final : public CaptureService {
public:
    PortalCaptureService(ComputerSoundFactory makeAudio, Preferences& preferences);
    ~PortalCaptureService() override;

    // Throws the no-portal message when the desktop has no ScreenCast portal.
    QCoro::Task<ShareableContent> shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) override;
    // The portal asks the user itself, when a recording starts.
    bool preflightScreenCaptureAccess() override;
    // The preflight fails only when the desktop has no ScreenCast portal.
    FailureCause accessRefusal() override { return FailureCause::noCaptureService; }
    QCoro::Task<> confirmSource(SourceRequest request) override;
    void forgetSourceChoice() override;
    void releaseConfirmedSource() override;
    bool desktopChoosesSource() const override { return true; }
    // Through the compositor's screen copy, where it offers one (wlroots desktops).
    std::unique_ptr<PixelBuffer> stillPicture(const Display& display) override;
    std::unique_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       StreamDelegate* delegate) override;

    static constexpr uint32_t kChosenWindowID = 1;
    static constexpr const char* kChosenWindowTitle = "选择要录制的窗口";

private:
    QCoro::Task<std::unique_ptr<PortalCapture>> openCapture(SourceRequest request);

    ComputerSoundFactory makeAudio_;
    Preferences& preferences_;
    // Chosen before the countdown, taken by the next stream.
    std::unique_ptr<PortalCapture> chosen_;
    std::optional<SourceRequest> chosenFor_;
};

}  // namespace tarvo::portal
