#include "platform/portal/PortalCapture.h"

#include "platform/portal/PictureCopy.h"

namespace tarvo::portal {

namespace {

using namespace std::chrono_literals;

// Measured: the format is agreed a few milliseconds after connecting.
constexpr auto kFormatTimeout = 5s;
// A desktop that sends pictures of a still screen sends the first within ~60 ms of the start;
// waiting longer only leaves the file's start without a picture.
constexpr auto kFirstPictureWait = MediaTime::make(200, 1000);

LentPicture lend(const PixelBuffer& picture, MediaTime time)
{
    return LentPicture{picture.baseAddress(), picture.width(), picture.height(), static_cast<int>(picture.bytesPerRow()),
                       PixelOrder::bgrx, time};
}

}  // namespace

PortalCapture::PortalCapture(std::unique_ptr<PortalSession> session, uint32_t node, int maxFps,
                             ScreenCopier copyScreen)
    : session_(std::move(session)), copyScreen_(std::move(copyScreen))
{
    video_ = std::make_unique<PipeWireStream>(session_->openPipeWireRemote(), node, maxFps);
    size_ = video_->waitForFormat(kFormatTimeout);
    video_->setHandlers([this](const LentPicture& picture) { take(picture); }, nullptr);
}

PortalCapture::~PortalCapture()
{
    // The stream's thread ends first: no picture arrives in a half-gone capture.
    video_.reset();
}

void PortalCapture::setPictureSink(PictureSink sink, TickHandler onTick, std::chrono::nanoseconds interval,
                                   MediaTime now)
{
    bool sinking = false;
    {
        std::lock_guard lock(mutex_);
        sink_ = std::move(sink);
        sinking = static_cast<bool>(sink_);
        onTick_ = sinking ? std::move(onTick) : nullptr;
        sinkStart_ = now;
        pictured_ = false;
        if (sink_ && kept_) {
            sink_(lend(*kept_, now));
            kept_.reset();
            pictured_ = true;
        }
    }
    // Outside the lock: a tick under way holds the stream's lock and then takes ours.
    video_->setTicker(sinking ? interval : 0ns, [this] { tick(); });
}

void PortalCapture::setOnFailure(PipeWireStream::FailureHandler onFailure)
{
    video_->setHandlers([this](const LentPicture& picture) { take(picture); }, std::move(onFailure));
}

void PortalCapture::take(const LentPicture& picture)
{
    std::lock_guard lock(mutex_);
    if (sink_) {
        pictured_ = true;
        sink_(picture);
        return;
    }
    if (!kept_ || kept_->width() != picture.width || kept_->height() != picture.height)
        kept_ = std::make_unique<PixelBuffer>(picture.width, picture.height);
    copyPicture(picture, *kept_);
}

void PortalCapture::tick()
{
    std::lock_guard lock(mutex_);
    if (!sink_)
        return;
    const MediaTime now = hostTimeNow();
    if (!pictured_ && !copyTried_ && copyScreen_ && now - sinkStart_ >= kFirstPictureWait) {
        copyTried_ = true;
        // No picture means no change since the start (the desktop sends every change): the
        // copy shows the screen as it has been since then.
        if (const auto picture = copyScreen_(size_)) {
            pictured_ = true;
            sink_(lend(*picture, sinkStart_));
        }
    }
    if (onTick_)
        onTick_(now);
}

}  // namespace tarvo::portal
