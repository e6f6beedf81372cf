#include "platform/portal/PortalCapture.h"


namespace tarvo::portal {

namespace {

using namespace std::chrono_literals;

// Measured: the format is agreed a few milliseconds after connecting.
constexpr auto kFormatTimeout = 5s;

}  // namespace

PortalCapture::PortalCapture(std::unique_ptr<PortalSession> session, uint32_t node, int maxFps,
                             ScreenCopier copyScreen)
    : session_(std::move(session))
{
    video_ = std::make_unique<PipeWireStream>(session_->openPipeWireRemote(), node, maxFps);
    size_ = video_->waitForFormat(kFormatTimeout);
    PictureHandOver::ScreenCopier copier;
    if (copyScreen)
        copier = [copyScreen = std::move(copyScreen), size = size_] { return copyScreen(size); };
    handOver_ = std::make_unique<PictureHandOver>(std::move(copier));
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
        sinking = static_cast<bool>(sink);
        onTick_ = sinking ? std::move(onTick) : nullptr;
        handOver_->setSink(std::move(sink), now, MediaTime::make(interval.count(), kHostTimescale));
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
    handOver_->take(picture);
}

void PortalCapture::tick()
{
    std::lock_guard lock(mutex_);
    if (!handOver_->sinking())
        return;
    const MediaTime now = hostTimeNow();
    handOver_->tick(now);
    if (onTick_)
        onTick_(now);
}

}  // namespace tarvo::portal
