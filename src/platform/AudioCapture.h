#pragma once

#include "platform/SampleBuffer.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// The system's own sound (what plays on the default output), as timed PCM samples on the host
// clock: 48 kHz, stereo, 32-bit float interleaved.
class AudioCapture {
public:
    using SampleHandler = std::function<void(const SampleBuffer::Ptr&)>;
    using FailureHandler = std::function<void(std::exception_ptr)>;

    virtual ~AudioCapture() = default;

    // Starts recording; throws a readable PlatformError when there is no audio server or no
    // output to record. Both handlers are called on the capture's own thread; `onFailure` at
    // most once, when the audio server goes away during the recording.
    virtual void start(SampleHandler onSamples, FailureHandler onFailure) = 0;
    // Stops delivering; no handler is called after it returns.
    virtual void stop() = 0;
    // Host time from which the capture has what plays, known once start() returned. An output
    // that had already prepared sound ahead of time when the capture joined hands over nothing
    // before then, so a recording's first picture waits for it; usually it has passed already.
    virtual MediaTime soundStartsAt() const = 0;
    // Connects to the sound server and lets go again, without recording: throws what start()
    // would when there is no server or no output. Blocks for as long as a start would.
    virtual void checkServer() {}
    // Whether what was chosen to record made any sound: false only for chosen applications that
    // played nothing during the recording. Read after stop().
    virtual bool heardChosenSound() const { return true; }
    // While paused nothing captured is kept, so the capture may hand its sound over late and in
    // long runs, which costs the sound server and this process far fewer wake-ups. Resumed,
    // sound comes promptly again, with capture times as exact as at the start. Safe from any
    // thread but the capture's own.
    virtual void setPaused(bool paused) { (void)paused; }
};

using AudioCaptureFactory = std::function<std::unique_ptr<AudioCapture>()>;

// An application playing sound now, as the sound server knows it.
struct SoundApplication {
    uint32_t id = 0;     // the server's index of one of its streams (changes with each stream)
    std::string name;    // `application.name`, else the binary
    std::string binary;  // the process's binary; may be empty
};

// The applications playing sound now, each once, in the server's order; throws the no-server
// PlatformError.
using SoundApplicationLister = std::function<std::vector<SoundApplication>()>;

// The computer's sound: everything it plays when `applications` is empty, else only the streams
// of the named applications (by name or binary, ignoring case), followed as they end, start and
// move between outputs, and silent while none plays.
using ComputerSoundFactory = std::function<std::unique_ptr<AudioCapture>(const std::vector<std::string>& applications)>;

// An input of the sound server (a microphone, a line in): never a monitor of an output.
struct AudioInputDevice {
    std::string name;         // the server's name, what `--mic` and the settings keep
    std::string description;  // what the user reads
};

// The server's inputs in its own order; throws the no-server PlatformError.
using AudioInputLister = std::function<std::vector<AudioInputDevice>()>;

// Records one input: the named one, or the server's default input (followed when it changes)
// when `device` is none. start() and checkServer() throw a PlatformError naming the device
// when it is missing or cannot be opened; `onFailure` later means the input went away.
using InputCaptureFactory = std::function<std::unique_ptr<AudioCapture>(std::optional<std::string> device)>;

}  // namespace tarvo
