#pragma once

namespace tarvo {

// Where the one recording session stands. Phases are only compared for equality; which action
// each of them allows is RecordingSession's to say.
enum class Phase {
    idle,       // nothing runs; settings may change and a start is accepted
    countdown,  // the start task counts 3, 2, 1
    starting,   // the capture and the file are being prepared
    recording,  // the capture runs, the file grows, the timer ticks
    paused,     // the user paused the recording: the clock stands still, nothing is recorded
    saving,     // the capture stops and the file is being finished
    scheduled,  // the start task waits for the time the user set for the recording to start
};

}  // namespace tarvo
