#include "platform/portal/PortalCapture.h"

#include "platform/Error.h"

#include <algorithm>

namespace tarvo::portal {

namespace {

using namespace std::chrono_literals;

// Measured: the format is agreed a few milliseconds after connecting.
constexpr auto kFormatTimeout = 5s;
// A desktop sends its first picture within ~60 ms of connecting (kwin's windows, GNOME), or
// none of a still screen (wlroots), which is then copied another way. A stream that brings no
// picture at all by then (kwin's monitors) would record nothing but black.
constexpr auto kCopyAfter = 300ms;
constexpr auto kFirstPictureTimeout = 3s;

int evenDown(int side) { return side - side % 2; }

}  // namespace

PortalCapture::PortalCapture(std::unique_ptr<PortalSession> session, uint32_t node, int maxFps,
                             ScreenCopier copyScreen)
    : session_(std::move(session))
{
    video_ = std::make_unique<PipeWireStream>(session_->openPipeWireRemote(), node, maxFps);
    size_ = video_->waitForFormat(kFormatTimeout);
    PictureHandOver::ScreenCopier copier;
    if (copyScreen)
        copier = [copyScreen, size = size_] { return copyScreen(size); };
    handOver_ = std::make_unique<PictureHandOver>(std::move(copier));
    video_->setHandlers([this](const LentPicture& picture) { take(picture); }, nullptr);
    awaitFirstPicture(copyScreen);
}

void PortalCapture::awaitFirstPicture(const ScreenCopier& copyScreen)
{
    const auto deadline = std::chrono::steady_clock::now() + kFirstPictureTimeout;
    std::unique_lock lock(mutex_);
    if (!firstPicture_.wait_for(lock, kCopyAfter, [&] { return firstSize_.has_value(); }) && copyScreen) {
        lock.unlock();
        const bool copied = copyScreen(size_) != nullptr;  // a still screen this desktop sends nothing of
        lock.lock();
        if (copied && !firstSize_)
            return;
    }
    if (!firstPicture_.wait_until(lock, deadline, [&] { return firstSize_.has_value(); }))
        throw PlatformError("桌面的屏幕流没有送来任何画面，无法录制（桌面的录屏服务连接后 3 秒内没有发送画面）");
    // A window's stream may be a larger picture with the window cut from it: the recording
    // has the window's own size, even as encoders want it.
    size_ = PipeWireStream::Size{std::max(2, evenDown(firstSize_->width)), std::max(2, evenDown(firstSize_->height))};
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
    {
        std::lock_guard lock(mutex_);
        handOver_->take(picture);
        latest_ = Latest{picture.time, hostTimeNow()};
        if (firstSize_)
            return;
        firstSize_ = PipeWireStream::Size{picture.width, picture.height};
    }
    firstPicture_.notify_all();
}

PortalCapture::Latest PortalCapture::latestPicture()
{
    std::lock_guard lock(mutex_);
    return latest_;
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
