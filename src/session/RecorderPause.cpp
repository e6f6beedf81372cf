// Pausing and resuming a running recording.
#include "session/Recorder.h"

#include "session/RecorderTexts.h"

namespace tarvo {

void Recorder::pause()
{
    if (phase_ != Phase::recording || paused_ || !sink_)
        return;
    // The writer cuts by capture time, so the moment of the request is the pause, whatever
    // the capture still delivers.
    const MediaTime at = hostTimeNow();
    sink_->queue().async([writer = sink_, at] { writer->pause(at); });
    if (stream_)
        stream_->setPaused(true);
    publish(paused_, true);
    publish(elapsed_, recordedSeconds());
    noticeBeforePause_ = notice_;
    publish(notice_, texts::pausedNotice(clockText()));
}

void Recorder::resume()
{
    if (phase_ != Phase::recording || !paused_ || !sink_)
        return;
    const MediaTime at = hostTimeNow();
    sink_->queue().async([writer = sink_, at] { writer->resume(at); });
    if (stream_)
        stream_->setPaused(false);
    publish(paused_, false);
    publish(notice_, noticeBeforePause_);
}

void Recorder::togglePause()
{
    if (paused_)
        resume();
    else
        pause();
}

}  // namespace tarvo
