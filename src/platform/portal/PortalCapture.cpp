#include "platform/portal/PortalCapture.h"

#include "platform/portal/PictureCopy.h"

#include <chrono>

namespace tarvo::portal {

namespace {

using namespace std::chrono_literals;

// Measured: the format is agreed a few milliseconds after connecting.
constexpr auto kFormatTimeout = 5s;

}  // namespace

PortalCapture::PortalCapture(std::unique_ptr<PortalSession> session, uint32_t node, int maxFps)
    : session_(std::move(session))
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

void PortalCapture::setPictureSink(PictureSink sink, MediaTime now)
{
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    if (sink_ && kept_) {
        sink_(LentPicture{kept_->baseAddress(), kept_->width(), kept_->height(),
                          static_cast<int>(kept_->bytesPerRow()), PixelOrder::bgrx, now});
        kept_.reset();
    }
}

void PortalCapture::setOnFailure(PipeWireStream::FailureHandler onFailure)
{
    video_->setHandlers([this](const LentPicture& picture) { take(picture); }, std::move(onFailure));
}

void PortalCapture::take(const LentPicture& picture)
{
    std::lock_guard lock(mutex_);
    if (sink_) {
        sink_(picture);
        return;
    }
    if (!kept_ || kept_->width() != picture.width || kept_->height() != picture.height)
        kept_ = std::make_unique<PixelBuffer>(picture.width, picture.height);
    copyPicture(picture, *kept_);
}

}  // namespace tarvo::portal
