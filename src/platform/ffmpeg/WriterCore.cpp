/*
 * Guards the session's bounds, progress and first error with one mutex and hands out copies of
 * them, while the status is atomic and is read without the lock.
 */
#include "platform/ffmpeg/WriterCore.h"

namespace tarvo::ffmpeg {

void WriterCore::fail(std::exception_ptr error)
{
    std::lock_guard lock(mutex_);
    if (!error_)
        error_ = std::move(error);
    // A cancelled writer stays cancelled, though the error is still kept.
    const auto current = status_.load();
    if (current != AssetWriter::Status::cancelled)
        status_.store(AssetWriter::Status::failed);
}

std::exception_ptr WriterCore::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

void WriterCore::setSessionStart(const MediaTime& time)
{
    std::lock_guard lock(mutex_);
    start_ = time;
}

void WriterCore::setSessionEnd(const MediaTime& time)
{
    std::lock_guard lock(mutex_);
    end_ = time;
}

std::optional<MediaTime> WriterCore::sessionStart() const
{
    std::lock_guard lock(mutex_);
    return start_;
}

std::optional<MediaTime> WriterCore::sessionEnd() const
{
    std::lock_guard lock(mutex_);
    return end_;
}

std::optional<MediaTime> WriterCore::sessionLength() const
{
    // Both bounds are read under one lock; calling sessionStart() here would lock the same
    // non-recursive mutex twice.
    std::lock_guard lock(mutex_);
    if (!start_ || !end_)
        return std::nullopt;
    return *end_ - *start_;
}

void WriterCore::noteReached(const MediaTime& sessionTime)
{
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Once 5 s is reached, a note of 5 s or 4 s ends here without calling the handler.
        if (reached_ && !(sessionTime > *reached_))
            return;
        reached_ = sessionTime;
        // Copied under the lock but called after its release, so the handler can itself call
        // reached() without deadlock.
        handler = onReached_;
    }
    if (handler)
        handler();
}

void WriterCore::setOnReached(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    onReached_ = std::move(handler);
}

std::optional<MediaTime> WriterCore::reached() const
{
    std::lock_guard lock(mutex_);
    return reached_;
}

}  // namespace tarvo::ffmpeg
