#pragma once

#include "platform/PixelBuffer.h"
#include "platform/portal/PipeWireStream.h"

#include <functional>
#include <memory>

namespace tarvo::portal {

// Where a screen cast's pictures go, and which picture a recording starts with. Until a sink
// takes them, the newest picture is kept: the desktop sends pictures only when the screen
// changes, so the one sent at the choice may be the only picture of a still screen. Some
// desktops send none at all of a still screen; then the screen is copied once another way.
// Not thread-safe: its owner makes the calls one at a time.
class PictureHandOver {
public:
    using Sink = std::function<void(const LentPicture&)>;
    // One picture of the screen taken another way; null when the desktop gives none.
    using ScreenCopier = std::function<std::unique_ptr<PixelBuffer>()>;

    explicit PictureHandOver(ScreenCopier copyScreen) : copyScreen_(std::move(copyScreen)) {}

    // From `start` on, pictures go to `sink`, the kept picture first, stamped `start`: it still
    // shows the screen as it is, unless the desktop's next picture was taken at the start too
    // (it arrives a little after its time), which then starts the recording in its place: one
    // picture per capture time. `interval` is the recording's frame interval. Null goes back
    // to keeping; a kept picture not handed on yet goes to the old sink first.
    void setSink(Sink sink, MediaTime start, MediaTime interval);
    bool sinking() const { return static_cast<bool>(sink_); }

    // A picture from the desktop.
    void take(const LentPicture& picture);
    // Called between pictures, about once a frame interval, with the host time.
    void tick(MediaTime now);

private:
    void handOnKept();

    Sink sink_;
    const ScreenCopier copyScreen_;
    std::unique_ptr<PixelBuffer> kept_;  // while sinking: the picture the start waits to hand on
    MediaTime sinkStart_ = MediaTime::invalid();
    MediaTime interval_ = MediaTime::invalid();
    bool pictured_ = false;  // the sink has had a picture
    bool copyTried_ = false;
};

}  // namespace tarvo::portal
