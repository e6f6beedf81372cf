#pragma once

#include "platform/PixelBuffer.h"
#include "platform/portal/PipeWireStream.h"
#include "platform/portal/PortalSession.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace tarvo::portal {

// A screen cast the desktop started: its portal session and its PipeWire stream, connected
// and with its format agreed. Until a sink takes the pictures, the newest one is kept: the
// desktop sends pictures only when the screen changes, so the one sent at the choice may be
// the only picture of a still screen. Some desktops send none at all of a still screen; then
// the screen is copied once directly, where the desktop allows it.
class PortalCapture {
public:
    using PictureSink = std::function<void(const LentPicture&)>;
    using TickHandler = std::function<void(MediaTime now)>;
    // One picture of the cast's screen, of the stream's size, taken another way; null when the
    // desktop gives none.
    using ScreenCopier = std::function<std::unique_ptr<PixelBuffer>(PipeWireStream::Size)>;

    // Throws PlatformError when the stream cannot be connected or agrees no format in time.
    PortalCapture(std::unique_ptr<PortalSession> session, uint32_t node, int maxFps, ScreenCopier copyScreen);
    ~PortalCapture();

    PipeWireStream::Size size() const { return size_; }
    PortalSession& session() { return *session_; }

    // From now on pictures go to `sink` (on the stream's thread), the kept picture first,
    // stamped `now`: it still shows the screen as it is. `onTick` runs every `interval` on the
    // same thread, between pictures. Null goes back to keeping.
    void setPictureSink(PictureSink sink, TickHandler onTick, std::chrono::nanoseconds interval, MediaTime now);
    void setOnFailure(PipeWireStream::FailureHandler onFailure);

private:
    void take(const LentPicture& picture);
    void tick();

    std::unique_ptr<PortalSession> session_;
    std::unique_ptr<PipeWireStream> video_;
    PipeWireStream::Size size_;
    const ScreenCopier copyScreen_;

    std::mutex mutex_;
    PictureSink sink_;
    TickHandler onTick_;
    std::unique_ptr<PixelBuffer> kept_;
    MediaTime sinkStart_ = MediaTime::invalid();
    bool pictured_ = false;    // the sink has had a picture
    bool copyTried_ = false;
};

}  // namespace tarvo::portal
