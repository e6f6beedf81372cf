#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::test {

// A test picture and sound that happen together: every `period` a full-screen window on
// $DISPLAY turns white for a moment while a short 1 kHz beep plays on the default output, or
// on each of several outputs in turn (the first flash beeps on the first, the next on the
// second, ...), so that in a recording of several sources every beep has one known source.
//
// The sound is one continuous PulseAudio stream per output, silence with the beeps at exact
// sample offsets. Before each flash the stream's measured latency maps the beep's sample to the host
// clock (it is heard at now + latency − (written − n) / rate), the flash is drawn at that
// instant and the X server has taken it (round trip) before anything else happens. Accurate to
// about a millisecond, so whatever separates flashes and beeps in a recording is the recorder's.
class FlashBeepSource {
public:
    struct Event {
        int64_t beepNs = 0;   // host time at which the beep is heard
        int64_t flashNs = 0;  // host time at which the flash had been drawn
        std::size_t output = 0;  // the index of the output that beeped
    };

    // A sink to beep on, by name; the default output when empty.
    struct Output {
        std::string sink;
    };

    // Connects to $DISPLAY and the default PulseAudio server; throws std::runtime_error when
    // either cannot be had. Flashes begin about a second after construction.
    explicit FlashBeepSource(std::chrono::microseconds period, const std::vector<Output>& outputs = {Output{}});
    ~FlashBeepSource();
    FlashBeepSource(const FlashBeepSource&) = delete;
    FlashBeepSource& operator=(const FlashBeepSource&) = delete;

    // Ends the flashes and the sound.
    void stop();
    std::vector<Event> events() const;

    // Its application.name on the sound server, to choose its sound by.
    static constexpr const char* kApplicationName = "tarvo flash and beep";
    static constexpr double kBeepHertz = 1000;
    static constexpr double kBeepAmplitude = 0.5;
    static constexpr std::chrono::milliseconds kBeepLength{60};
    static constexpr std::chrono::milliseconds kFlashLength{150};

private:
    struct Audio;
    struct Screen;

    void flashes(std::stop_token stop);

    std::vector<std::unique_ptr<Audio>> audio_;
    std::unique_ptr<Screen> screen_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::jthread thread_;
};

}  // namespace tarvo::test
