#pragma once

#include "platform/SampleBuffer.h"

#include <QCoroTask>

#include <cstdint>

// The built-in end-to-end check of the encoding path: six short movies from synthetic frames
// and tone, one per preset with and without sound, read back and judged, then the
// empty-recording failure and the disk helpers. One "PASS ..." line per check on standard
// output; the first failure ends the run.
namespace tarvo::EncoderTests {

// Started and awaited on the main thread; the encoding runs on a worker thread. Throws the
// first failure: a CaptureFailure with the check's own text, or the writer's or the
// platform's error unchanged.
QCoro::Task<> run();

// Frame `frame` of a 640×360 BGRA picture at 30 fps: a blue ramp moving 4 pixels a frame,
// green rows, a red 8×8 checkerboard. Throws CaptureFailure("Pixel allocation failed").
SampleBuffer::Ptr videoSample(int64_t frame);

// Chunk `frame` of a 440 Hz tone at 20 % of full scale: 1,600 stereo float frames at 48 kHz,
// continuing seamlessly from the chunk before and starting with video frame `frame`.
SampleBuffer::Ptr audioSample(int64_t frame);

}  // namespace tarvo::EncoderTests
