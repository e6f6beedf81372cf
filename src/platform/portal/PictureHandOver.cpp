#include "platform/portal/PictureHandOver.h"

#include "platform/portal/PictureCopy.h"

namespace tarvo::portal {

namespace {

// A desktop that sends pictures of a still screen sends the first within ~60 ms of the start;
// waiting longer only leaves the file's start without a picture.
constexpr auto kFirstPictureWait = MediaTime::make(200, 1000);
// A picture arrives up to ~35 ms after its capture time (measured on wlroots), later on a
// busy machine: a picture taken at the start may still come this long after it.
constexpr auto kLatestArrival = MediaTime::make(100, 1000);

LentPicture lend(const PixelBuffer& picture, MediaTime time)
{
    return LentPicture{picture.baseAddress(), picture.width(), picture.height(), static_cast<int>(picture.bytesPerRow()),
                       PixelOrder::bgrx, time};
}

}  // namespace

void PictureHandOver::setSink(Sink sink, MediaTime start, MediaTime interval)
{
    if (sink_ && kept_)
        handOnKept();
    sink_ = std::move(sink);
    sinkStart_ = start;
    interval_ = interval;
    pictured_ = static_cast<bool>(sink_ && kept_);
}

void PictureHandOver::handOnKept()
{
    sink_(lend(*kept_, sinkStart_));
    kept_.reset();
}

void PictureHandOver::take(const LentPicture& picture)
{
    if (sink_) {
        pictured_ = true;
        if (kept_) {
            // Taken at the start, or so soon after it that the kept picture would show for
            // less than half a frame: this one is the start's picture.
            const MediaTime halfFrame = MediaTime::make(interval_.converted(kHostTimescale).value / 2, kHostTimescale);
            if (picture.time <= sinkStart_ + halfFrame) {
                kept_.reset();
                LentPicture atStart = picture;
                atStart.time = sinkStart_;
                sink_(atStart);
                return;
            }
            handOnKept();
        }
        sink_(picture);
        return;
    }
    if (!kept_ || kept_->width() != picture.width || kept_->height() != picture.height)
        kept_ = std::make_unique<PixelBuffer>(picture.width, picture.height);
    copyPicture(picture, *kept_);
}

void PictureHandOver::tick(MediaTime now)
{
    if (!sink_)
        return;
    if (kept_) {
        if (now - sinkStart_ >= kLatestArrival)
            handOnKept();
        return;
    }
    if (pictured_ || copyTried_ || !copyScreen_ || now - sinkStart_ < kFirstPictureWait)
        return;
    copyTried_ = true;
    // No picture means no change since the start (the desktop sends every change): the copy
    // shows the screen as it has been since then.
    if (const auto picture = copyScreen_()) {
        pictured_ = true;
        sink_(lend(*picture, sinkStart_));
    }
}

}  // namespace tarvo::portal
