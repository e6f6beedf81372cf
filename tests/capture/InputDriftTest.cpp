// A microphone whose clock runs fast: a pipe source on a private sound server, fed 48 048
// frames per second of the host clock while it says 48 000. Left alone its sound would end a
// minute's recording 60 ms late; the recorder must keep it on the host clock by resampling,
// smoothly: no sample dropped or repeated, which would click.

#include "support/MovieAnalysis.h"
#include "support/MovieFile.h"
#include "RealRecorder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <span>
#include <thread>
#include <vector>

namespace tarvo::test {
namespace {

constexpr double kFedRate = 48048;  // 0.1 % fast: a poor but real sound card
constexpr double kToneHz = 440;
constexpr double kAmplitude = 0.5;
constexpr double kQuietSeconds = 0.1;  // at the start of each fed second, a mark to time it by
constexpr double kFadeSeconds = 0.005;

// The fed sound at frame `n`: the tone, quiet for the first tenth of each second, with short
// fades so that the marks themselves do not click.
float fedSample(int64_t n)
{
    const double second = std::fmod(static_cast<double>(n) / kFedRate, 1.0);
    const double fadeIn = std::clamp((second - kQuietSeconds) / kFadeSeconds, 0.0, 1.0);
    const double fadeOut = std::clamp((1.0 - second) / kFadeSeconds, 0.0, 1.0);
    const double phase = 2 * std::numbers::pi * kToneHz * static_cast<double>(n) / kFedRate;
    return static_cast<float>(kAmplitude * std::min(fadeIn, fadeOut) * std::sin(phase));
}

// Writes the fed sound into the pipe source's FIFO, paced by the host clock.
class PipeFeeder {
public:
    explicit PipeFeeder(const std::filesystem::path& fifo) : thread_([this, fifo] { run(fifo); }) {}
    ~PipeFeeder()
    {
        stop_ = true;
        thread_.join();
    }

    // Frames the server has taken from the pipe so far.
    int64_t taken() const { return taken_; }

private:
    void run(const std::filesystem::path& fifo)
    {
        // Not blocking: once the recording stops, nothing reads the pipe, and the feeder must
        // still see that it is told to stop.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            return;
        const auto start = std::chrono::steady_clock::now();
        int64_t written = 0;
        std::vector<float> chunk;
        while (!stop_) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            const auto due = static_cast<int64_t>(elapsed * kFedRate) + 480;
            chunk.clear();
            for (; written < due; ++written)
                chunk.insert(chunk.end(), 2, fedSample(written));
            writeAll(fd, std::as_bytes(std::span(chunk)));
            taken_ = written;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::close(fd);
    }

    void writeAll(int fd, std::span<const std::byte> bytes)
    {
        while (!bytes.empty() && !stop_) {
            const ssize_t done = ::write(fd, bytes.data(), bytes.size());
            if (done > 0) {
                bytes = bytes.subspan(static_cast<std::size_t>(done));
            } else if (done < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            } else {
                pollfd wait{fd, POLLOUT, 0};
                ::poll(&wait, 1, 20);
            }
        }
    }

    std::atomic<bool> stop_ = false;
    std::atomic<int64_t> taken_ = 0;
    std::thread thread_;
};

class FastInput : public RealRecorderTest {
protected:
    void SetUp() override
    {
        if (const char* display = std::getenv("DISPLAY"); !display || !*display)
            GTEST_SKIP() << "needs the test X server (run through scripts/test)";
        if (const auto missing = privateServerMissing(SoundServer::pulseaudio))
            GTEST_SKIP() << *missing;
        fifo_ = root.path() / "mic.fifo";
        try {
            sound_.emplace(std::vector<std::string>{"module-null-sink sink_name=out rate=48000",
                                                    "module-pipe-source source_name=mic file=" + fifo_.string()
                                                        + " format=float32le rate=48000 channels=2"});
        } catch (const std::exception& error) {
            GTEST_SKIP() << "PulseAudio could not be started: " << error.what();
        }
        address_.emplace("PULSE_SERVER", sound_->address());
    }

    std::filesystem::path fifo_;
    std::optional<PrivatePulseServer> sound_;
    std::optional<ScopedEnvironment> address_;
};

// Only PulseAudio: PipeWire's pipe source reads on its graph's own clock (it took 47 989 frames
// a second of the 48 048 fed), so a feeder cannot make it run fast.
TEST_F(FastInput, IsResampledOntoTheHostClockWithoutClicks)
{
    PipeFeeder feeder(fifo_);
    makeRecorder();
    recorder->setQuality(Quality::editing);
    recorder->setSystemSound(false);
    recorder->setMicrophone(true);
    recorder->setMicrophoneDevice("mic");
    ASSERT_TRUE(startRecording());
    const auto began = std::chrono::steady_clock::now();
    const int64_t takenAtStart = feeder.taken();
    keepRecording(60s);
    const double takenRate = static_cast<double>(feeder.taken() - takenAtStart)
                             / std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_TRUE(stopRecording());
    std::printf("the server took %.0f frames a second from the pipe\n", takenRate);
    // A feeder a few milliseconds behind at the end, on a busy machine, still counts as fast.
    ASSERT_GT(takenRate, (kFedRate + 48000) / 2) << "the input was not fed fast: there is no drift to correct";
    ASSERT_EQ(movies().size(), 1u);
    const auto file = movies().front();
    EXPECT_NEAR(probeSoundPackets(file).trackSeconds, probeVideoPackets(file).trackSeconds, 0.05);

    // Each fed second's mark is a host second after the one before; the file must say so too.
    // A track that starts inside the tone starts with what looks like a mark: it is left out.
    const Sound sound = readSound(file);
    std::vector<double> onsets = soundOnsets(sound, static_cast<float>(kAmplitude * 0.4), kQuietSeconds / 2);
    std::erase_if(onsets, [&](double onset) { return onset < sound.startSeconds + kQuietSeconds; });
    ASSERT_GE(onsets.size(), 50u);
    double worst = 0;
    for (const double onset : onsets) {
        const double elapsed = onset - onsets.front();
        worst = std::max(worst, std::abs(elapsed - std::round(elapsed)));
    }
    std::printf("%zu marks over %.1f s: at most %.1f ms off the host clock\n", onsets.size(),
                onsets.back() - onsets.front(), worst * 1e3);
    EXPECT_LT(worst, 0.020) << "the input's sound drifted from the picture";

    // A dropped or repeated sample breaks the tone's curve: its second difference, a few
    // thousandths for a smooth 440 Hz tone, jumps to hundredths. Only the tone's steady parts
    // are looked at, not the marks' fades.
    std::size_t clicks = 0;
    double steepest = 0;
    for (std::size_t i = 0; i + 1 < onsets.size(); ++i) {
        const auto from = static_cast<std::size_t>((onsets[i] - sound.startSeconds + 2 * kFadeSeconds) * sound.rate);
        const auto to = static_cast<std::size_t>((onsets[i + 1] - sound.startSeconds - 1.5 * kQuietSeconds) * sound.rate);
        for (std::size_t n = from; n < to && n + 1 < sound.left.size(); ++n) {
            const double bend = std::abs(sound.left[n + 1] - 2 * sound.left[n] + sound.left[n - 1]);
            steepest = std::max(steepest, bend);
            clicks += bend > 0.012 ? 1 : 0;
        }
    }
    std::printf("the tone's steepest bend: %.4f\n", steepest);
    EXPECT_EQ(clicks, 0u) << "samples were dropped or repeated (steepest bend " << steepest << ")";
}

}  // namespace
}  // namespace tarvo::test
