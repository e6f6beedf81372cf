#pragma once

#include <QObject>
#include <QTimer>

// moc cannot parse the C++20 library headers behind these; it needs none of them.
#ifndef Q_MOC_RUN
#include "platform/AudioCapture.h"
#include "platform/CaptureService.h"
#endif

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// The highest sample magnitude of a sound source since it was last read. Fed on capture and
// writer threads, read on the main thread; it holds one number, whatever the rate of either.
class PeakMeter {
public:
    // Takes in 32-bit float PCM; other formats are left out.
    void feed(const SampleBuffer& sample);
    // The peak since the last call, and starts again from silence.
    float take() { return peak_.exchange(0.0f); }

private:
    std::atomic<float> peak_{0.0f};
};

// Feeds a stream's sound to a meter beside the writer.
class PeakMeterOutput final : public StreamOutput {
public:
    explicit PeakMeterOutput(std::shared_ptr<PeakMeter> meter) : meter_(std::move(meter)) {}
    void stream(Stream&, const SampleBuffer::Ptr& sample, StreamOutputType type) override;

private:
    std::shared_ptr<PeakMeter> meter_;
};

// The live levels of the system sound and the microphone, about 20 times a second, on the main
// thread. While recording they come from the recording's own samples; before it, from captures
// of their own, so the user sees the microphone is live before pressing record. Nothing runs
// and nothing is captured while no meter shows.
class SoundMeters : public QObject {
    Q_OBJECT

public:
    using MicrophoneFactory = std::function<std::unique_ptr<AudioCapture>(std::optional<std::string>)>;

    // What shows: which meters, and whether the recording feeds them (else they capture for
    // themselves, the system sound of `applications` only when any are named, the microphone
    // from `device`, none for the server's default input).
    struct Showing {
        bool system = false;
        bool microphone = false;
        bool fromRecording = false;
        // The recording is paused: the meters keep the levels they last read and read none,
        // so that nothing wakes twenty times a second for a level that does not change.
        bool held = false;
        std::optional<std::string> device;
        std::vector<std::string> applications;
        friend bool operator==(const Showing&, const Showing&) = default;
    };

    // Either factory may be none: that meter then shows only while recording.
    SoundMeters(ComputerSoundFactory makeSystem, MicrophoneFactory makeMicrophone, QObject* parent = nullptr);
    ~SoundMeters() override;

    void show(const Showing& showing);

    // Peaks as magnitudes (1 is full scale); none where no meter shows.
    std::optional<float> system() const { return system_; }
    std::optional<float> microphone() const { return microphone_; }

    // What the recording feeds, from any thread.
    const std::shared_ptr<PeakMeter>& systemMeter() const { return systemMeter_; }
    const std::shared_ptr<PeakMeter>& microphoneMeter() const { return microphoneMeter_; }

    static constexpr std::chrono::milliseconds kInterval{50};

signals:
    void levelsChanged();

private:
    class OwnCapture;

    void read();

    ComputerSoundFactory makeSystem_;
    MicrophoneFactory makeMicrophone_;
    Showing showing_;
    std::shared_ptr<PeakMeter> systemMeter_ = std::make_shared<PeakMeter>();
    std::shared_ptr<PeakMeter> microphoneMeter_ = std::make_shared<PeakMeter>();
    std::unique_ptr<OwnCapture> systemCapture_;
    std::unique_ptr<OwnCapture> microphoneCapture_;
    std::optional<float> system_;
    std::optional<float> microphone_;
    QTimer timer_;
};

}  // namespace tarvo
