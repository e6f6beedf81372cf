#pragma once

#include "platform/CaptureService.h"
#include "platform/x11/XcbStream.h"

#include <memory>
#include <mutex>

namespace tarvo::x11 {

class XcbConnection;

// The screen-capture service on an X server (XWayland included).
class XcbCaptureService final : public CaptureService {
public:
    // `underWayland`: the server is Xwayland, whose root window shows no Wayland window.
    explicit XcbCaptureService(ComputerSoundFactory makeAudio, bool underWayland = false);
    ~XcbCaptureService() override;

    QCoro::Task<ShareableContent> shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly) override;
    // X11 has no capture permission: allowed whenever the server can be reached.
    bool preflightScreenCaptureAccess() override;
    // The only refusal X11 knows: the server cannot be reached.
    FailureCause accessRefusal() override { return FailureCause::noDisplay; }
    std::unique_ptr<Stream> makeStream(const ContentFilter& filter, const StreamConfiguration& configuration,
                                       StreamDelegate* delegate) override;

private:
    // The listing connection, opened again when the server went away meanwhile.
    std::shared_ptr<XcbConnection> connection();

    ComputerSoundFactory makeAudio_;
    const bool underWayland_;
    std::mutex mutex_;
    std::shared_ptr<XcbConnection> connection_;
};

}  // namespace tarvo::x11
