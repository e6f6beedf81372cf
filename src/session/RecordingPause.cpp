#include "session/RecordingPause.h"

#include "session/Recorder.h"
#include "session/RecorderTexts.h"

namespace tarvo {

void RecordingPause::pause()
{
    if (!recorder_.session_.canPause() || !recorder_.sink_)
        return;
    // The writer cuts by capture time, so the moment of the request is the pause, whatever
    // the capture still delivers.
    const MediaTime at = hostTimeNow();
    recorder_.sink_->queue().async([writer = recorder_.sink_, at] { writer->pause(at); });
    if (recorder_.stream_)
        recorder_.stream_->setPaused(true);
    if (recorder_.microphoneCapture_)
        recorder_.microphoneCapture_->setPaused(true);
    // The clock's last figure is taken before the phase says paused, which stops it.
    recorder_.supervisor_.freezeClock();
    recorder_.setPhase(Phase::paused);
    noticeBeforePause_ = recorder_.notice_;
    recorder_.publish(recorder_.notice_, texts::pausedNotice(recorder_.clockText()));
}

void RecordingPause::resume()
{
    if (!recorder_.session_.canResume() || !recorder_.sink_)
        return;
    const MediaTime at = hostTimeNow();
    recorder_.sink_->queue().async([writer = recorder_.sink_, at] { writer->resume(at); });
    if (recorder_.stream_)
        recorder_.stream_->setPaused(false);
    if (recorder_.microphoneCapture_)
        recorder_.microphoneCapture_->setPaused(false);
    recorder_.setPhase(Phase::recording);
    recorder_.publish(recorder_.notice_, noticeBeforePause_);
}

void RecordingPause::toggle()
{
    if (recorder_.session_.canResume())
        resume();
    else if (recorder_.session_.canPause())
        pause();
}

}  // namespace tarvo
