#include "platform/x11/XcbCaptureService.h"

#include "platform/x11/XcbConnection.h"
#include "platform/x11/XcbContent.h"

namespace tarvo::x11 {

XcbCaptureService::XcbCaptureService(AudioCaptureFactory makeAudio) : makeAudio_(std::move(makeAudio)) {}

XcbCaptureService::~XcbCaptureService() = default;

std::shared_ptr<XcbConnection> XcbCaptureService::connection()
{
    std::lock_guard lock(mutex_);
    if (!connection_ || connection_->isBroken())
        connection_ = XcbConnection::open();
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
        return false;
    }
}

std::unique_ptr<Stream> XcbCaptureService::makeStream(const ContentFilter& filter,
                                                      const StreamConfiguration& configuration,
                                                      StreamDelegate* delegate)
{
    return std::make_unique<XcbStream>(filter, configuration, delegate, makeAudio_);
}

}  // namespace tarvo::x11
