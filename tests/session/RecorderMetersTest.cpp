// The sound sources' level meters: what they capture for themselves before a recording, only
// while watched with the microphone on, and what the recording feeds them while it runs.

#include "SessionFixture.h"
#include "support/Samples.h"

#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <thread>

namespace tarvo::test {
namespace {

// Sound sources whose captures the test can count: each delivers a 440 Hz tone at 0.25 of
// full scale in 10 ms runs while it runs.
class ToneSources {
public:
    struct Made {
        std::string source;  // "system", or the input's name ("default" for none)
        bool running = false;
    };

    std::function<std::unique_ptr<AudioCapture>(std::optional<std::string>)> microphones()
    {
        return [this](std::optional<std::string> device) { return make(device.value_or("default")); };
    }
    // "system", or the chosen applications' names.
    ComputerSoundFactory system()
    {
        return [this](const std::vector<std::string>& applications) {
            std::string source = applications.empty() ? "system" : "";
            for (const auto& application : applications)
                source += (source.empty() ? "" : ",") + application;
            return make(source);
        };
    }

    // The sources capturing now, in the order they were made.
    std::vector<std::string> running() const
    {
        const std::lock_guard lock(mutex_);
        std::vector<std::string> names;
        for (const auto& made : made_)
            if (made->running)
                names.push_back(made->source);
        return names;
    }
    std::size_t madeCount() const
    {
        const std::lock_guard lock(mutex_);
        return made_.size();
    }

private:
    class Capture final : public AudioCapture {
    public:
        Capture(ToneSources& sources, std::shared_ptr<Made> made) : sources_(sources), made_(std::move(made)) {}
        ~Capture() override { stop(); }
        void start(SampleHandler onSamples, FailureHandler) override
        {
            {
                const std::lock_guard lock(sources_.mutex_);
                made_->running = true;
            }
            thread_ = std::jthread([onSamples](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    onSamples(audioSample(hostTimeNow(), 480));
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            });
        }
        void stop() override
        {
            thread_ = {};
            const std::lock_guard lock(sources_.mutex_);
            made_->running = false;
        }
        MediaTime soundStartsAt() const override { return hostTimeNow(); }

    private:
        ToneSources& sources_;
        std::shared_ptr<Made> made_;
        std::jthread thread_;
    };

    std::unique_ptr<AudioCapture> make(std::string source)
    {
        const std::lock_guard lock(mutex_);
        made_.push_back(std::make_shared<Made>(Made{std::move(source)}));
        return std::make_unique<Capture>(*this, made_.back());
    }

    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Made>> made_;
};

class RecorderMeters : public SessionTest {
protected:
    RecorderMeters()
    {
        makeMicrophone = sources.microphones();
        makeSystemSound = sources.system();
    }

    // Whether both meters come to show the tones' level, as read in the next half second.
    bool metersHearTheTones()
    {
        const SoundMeters& meters = recorder->soundMeters();
        return runUntil([&] {
            return meters.system().value_or(0) > 0.2f && meters.microphone().value_or(0) > 0.2f;
        });
    }

    ToneSources sources;
};

TEST_F(RecorderMeters, BeforeARecordingTheyCaptureOnlyWhileWatchedWithTheMicrophoneOn)
{
    makeRecorder();
    recorder->watchLevels(true);
    runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(sources.madeCount(), 0u) << "the microphone is off: no meter, nothing captured";
    EXPECT_EQ(recorder->soundMeters().microphone(), std::nullopt);
    EXPECT_EQ(recorder->soundMeters().system(), std::nullopt);

    recorder->setMicrophone(true);
    EXPECT_TRUE(metersHearTheTones());
    EXPECT_EQ(sources.running(), (std::vector<std::string>{"system", "default"}));

    // Another input: the meter listens to that one instead.
    recorder->setMicrophoneDevice("usb-headset");
    EXPECT_TRUE(runUntil([&] { return sources.running() == std::vector<std::string>{"system", "usb-headset"}; }));

    // One application chosen: the meter hears only its sound, and all of it again once unchosen.
    recorder->setSoundApplications({"Game"});
    EXPECT_TRUE(runUntil([&] { return sources.running() == std::vector<std::string>{"usb-headset", "Game"}; }));
    recorder->setSoundApplications({});
    EXPECT_TRUE(runUntil([&] { return sources.running() == std::vector<std::string>{"usb-headset", "system"}; }));

    recorder->setSystemSound(false);
    EXPECT_TRUE(runUntil([&] { return sources.running() == std::vector<std::string>{"usb-headset"}; }));
    EXPECT_EQ(recorder->soundMeters().system(), std::nullopt);

    // The card goes off screen: nothing captures, and no meter shows.
    recorder->watchLevels(false);
    EXPECT_TRUE(sources.running().empty());
    EXPECT_EQ(recorder->soundMeters().microphone(), std::nullopt);
}

TEST_F(RecorderMeters, WhileRecordingTheRecordingFeedsThemAndAfterItTheyListenAgain)
{
    makeRecorder();
    recorder->setMicrophone(true);
    recorder->watchLevels(true);
    ASSERT_TRUE(metersHearTheTones());

    ASSERT_TRUE(startRecording());
    // The system sound comes from the recording's own stream; the input is the recording's.
    EXPECT_TRUE(runUntil([&] { return sources.running() == std::vector<std::string>{"default"}; }));
    EXPECT_TRUE(metersHearTheTones());

    // Paused, they hold their levels and read nothing; resumed, they read again.
    recorder->pause();
    const SoundMeters& meters = recorder->soundMeters();
    const auto held = std::pair{meters.system(), meters.microphone()};
    int reads = 0;
    const auto counting = QObject::connect(&meters, &SoundMeters::levelsChanged, [&] { ++reads; });
    runFor(std::chrono::milliseconds(300));
    QObject::disconnect(counting);
    EXPECT_EQ(reads, 0) << "the meters were read while paused";
    EXPECT_EQ(std::pair(meters.system(), meters.microphone()), held);
    EXPECT_GT(held.first.value_or(0), 0.2f);
    recorder->resume();
    EXPECT_TRUE(metersHearTheTones());
    ASSERT_TRUE(stopRecording());

    EXPECT_TRUE(metersHearTheTones());
    EXPECT_EQ(sources.running(), (std::vector<std::string>{"system", "default"}));
}

TEST_F(RecorderMeters, ARecordingShowsItsSourcesEvenWithTheMicrophoneOff)
{
    makeRecorder();
    ASSERT_TRUE(startRecording());
    const SoundMeters& meters = recorder->soundMeters();
    EXPECT_TRUE(runUntil([&] { return meters.system().value_or(0) > 0.2f; }));
    EXPECT_EQ(meters.microphone(), std::nullopt);
    EXPECT_EQ(sources.madeCount(), 0u);
    ASSERT_TRUE(stopRecording());
    EXPECT_EQ(meters.system(), std::nullopt);
}

}  // namespace
}  // namespace tarvo::test
