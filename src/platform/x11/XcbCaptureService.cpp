/*
 * Lists what can be captured and creates the streams that capture it. Listing and the access check
 * share one connection, opened on first use; each stream opens its own when it connects.
 */
#include "platform/x11/XcbCaptureService.h"

#include "platform/Error.h"
#include "platform/x11/XcbConnection.h"
#include "platform/x11/XcbContent.h"

namespace tarvo::x11 {

XcbCaptureService::XcbCaptureService(ComputerSoundFactory makeAudio, bool underWayland)
    : makeAudio_(std::move(makeAudio)), underWayland_(underWayland)
{
}

XcbCaptureService::~XcbCaptureService() = default;

std::shared_ptr<XcbConnection> XcbCaptureService::connection()
{
    // Held across open(), so two callers that find the connection broken don't both replace it.
    std::lock_guard lock(mutex_);
    if (!connection_ || connection_->isBroken())
        connection_ = XcbConnection::open();
    // The caller's shared copy keeps this connection alive even if another call replaces it
    // meanwhile.
    return connection_;
}

QCoro::Task<ShareableContent> XcbCaptureService::shareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly)
{
    // A handful of round trips to a local server: answered before the next frame is drawn.
    auto x = connection();
    co_return listShareableContent(*x, excludingDesktopWindows, onScreenWindowsOnly);
}

bool XcbCaptureService::preflightScreenCaptureAccess()
{
    try {
        return connection() != nullptr;
    } catch (...) {
        // open() reports an unreachable server by throwing, which becomes a plain "no" here.
        return false;
    }
}

std::unique_ptr<Stream> XcbCaptureService::makeStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      StreamDelegate* delegate)
{
    if (underWayland_ && filter.displayRecord())
        throw PlatformError("在 Wayland 桌面上不能通过 X11（Xwayland）录制整个屏幕：录到的画面会是黑的。"
                            "请改用桌面的录屏接口（去掉 --backend x11 或 TARVO_CAPTURE_BACKEND=x11）；单个 X11 窗口仍可这样录制。");
    // Copied, not moved: later streams need the factory too.
    return std::make_unique<XcbStream>(filter, configuration, delegate, makeAudio_);
}

}  // namespace tarvo::x11
