#pragma once

#include "platform/PixelBuffer.h"
#include "platform/portal/PictureHandOver.h"
#include "platform/portal/PipeWireStream.h"
#include "platform/portal/PortalSession.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvo::portal {

// A screen cast the desktop started: its portal session and its PipeWire stream, connected
// and with its format agreed; its pictures are handed on as PictureHandOver says.
class PortalCapture {
public:
    using PictureSink = std::function<void(const LentPicture&)>;
    using TickHandler = std::function<void(MediaTime now)>;
    // One picture of the cast's screen, of the stream's size, taken another way; null when the
    // desktop gives none.
    using ScreenCopier = std::function<std::unique_ptr<PixelBuffer>(PipeWireStream::Size)>;

    // Throws PlatformError when the stream cannot be connected, agrees no format in time or
    // brings no first picture in time (of a still screen, a copy counts). size() is then the
    // first picture's, even: a window's place in a larger picture.
    PortalCapture(std::unique_ptr<PortalSession> session, uint32_t node, int maxFps, ScreenCopier copyScreen);
    ~PortalCapture();

    PipeWireStream::Size size() const { return size_; }
    PortalSession& session() { return *session_; }

    // From now on pictures go to `sink` (on the stream's thread), from a picture of the screen
    // stamped `now` on (see PictureHandOver). `onTick` runs every `interval` on the same
    // thread, between pictures. Null goes back to keeping.
    void setPictureSink(PictureSink sink, TickHandler onTick, std::chrono::nanoseconds interval, MediaTime now);
    void setOnFailure(PipeWireStream::FailureHandler onFailure);

    // The newest picture from the desktop: when it was taken and when it arrived (host time);
    // invalid before the first.
    struct Latest {
        MediaTime taken = MediaTime::invalid();
        MediaTime arrived = MediaTime::invalid();
    };
    Latest latestPicture();

private:
    void awaitFirstPicture(const ScreenCopier& copyScreen);
    void take(const LentPicture& picture);
    void tick();

    std::unique_ptr<PortalSession> session_;
    std::unique_ptr<PipeWireStream> video_;
    PipeWireStream::Size size_;

    std::mutex mutex_;
    std::unique_ptr<PictureHandOver> handOver_;
    TickHandler onTick_;
    std::optional<PipeWireStream::Size> firstSize_;
    Latest latest_;
    std::condition_variable firstPicture_;
};

}  // namespace tarvo::portal
