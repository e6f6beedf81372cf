#pragma once

#include <string>

namespace tarvo {

class Recorder;

// Pausing and resuming the recording under way, where the session allows it: the writer cuts
// at the moment of the request, the capture rests, the clock stands still and the notice says
// so. A part of the recorder, which it works on.
class RecordingPause {
public:
    explicit RecordingPause(Recorder& recorder) : recorder_(recorder) {}

    void pause();
    void resume();
    void toggle();

private:
    Recorder& recorder_;
    // The notice before "paused" replaced it; the resume puts it back.
    std::string noticeBeforePause_;
};

}  // namespace tarvo
