// Pausing and resuming a running recording.
#include "session/Recorder.h"

#include "session/RecorderTexts.h"

namespace tarvo {

void Recorder::pause()
{
    if (!session_.canPause() || !sink_)
        return;
    // The writer cuts by capture time, so the moment of the request is the pause, whatever
    // the capture still delivers.
    const MediaTime at = hostTimeNow();
    sink_->queue().async([writer = sink_, at] { writer->pause(at); });
    if (stream_)
        stream_->setPaused(true);
    if (microphoneCapture_)
        microphoneCapture_->setPaused(true);
    // The clock's last figure is taken before the phase says paused, which stops it.
    elapsed_ = recordedSeconds();
    setPhase(Phase::paused);
    noticeBeforePause_ = notice_;
    publish(notice_, texts::pausedNotice(clockText()));
}

void Recorder::resume()
{
    if (!session_.canResume() || !sink_)
        return;
    const MediaTime at = hostTimeNow();
    sink_->queue().async([writer = sink_, at] { writer->resume(at); });
    if (stream_)
        stream_->setPaused(false);
    if (microphoneCapture_)
        microphoneCapture_->setPaused(false);
    setPhase(Phase::recording);
    publish(notice_, noticeBeforePause_);
}

void Recorder::togglePause()
{
    if (session_.canResume())
        resume();
    else if (session_.canPause())
        pause();
}

}  // namespace tarvo
