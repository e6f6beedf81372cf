#pragma once

#include "platform/PixelBuffer.h"
#include "platform/portal/PipeWireStream.h"
#include "platform/portal/PortalSession.h"

#include <functional>
#include <memory>
#include <mutex>

namespace tarvo::portal {

// A screen cast the desktop started: its portal session and its PipeWire stream, connected
// and with its format agreed. Until a sink takes the pictures, the newest one is kept: the
// desktop sends pictures only when the screen changes, so the one sent at the choice may be
// the only picture of a still screen.
class PortalCapture {
public:
    using PictureSink = std::function<void(const LentPicture&)>;

    // Throws PlatformError when the stream cannot be connected or agrees no format in time.
    PortalCapture(std::unique_ptr<PortalSession> session, uint32_t node, int maxFps);
    ~PortalCapture();

    PipeWireStream::Size size() const { return size_; }
    PortalSession& session() { return *session_; }

    // From now on pictures go to `sink` (on the stream's thread), the kept picture first,
    // stamped `now`: it still shows the screen as it is. Null goes back to keeping.
    void setPictureSink(PictureSink sink, MediaTime now);
    void setOnFailure(PipeWireStream::FailureHandler onFailure);

private:
    void take(const LentPicture& picture);

    std::unique_ptr<PortalSession> session_;
    std::unique_ptr<PipeWireStream> video_;
    PipeWireStream::Size size_;

    std::mutex mutex_;
    PictureSink sink_;
    std::unique_ptr<PixelBuffer> kept_;
};

}  // namespace tarvo::portal
