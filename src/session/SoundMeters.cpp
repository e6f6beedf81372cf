#include "session/SoundMeters.h"

#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace tarvo {

void PeakMeter::feed(const SampleBuffer& sample)
{
    const auto& block = sample.audioBlock();
    if (!block || !block->description.isInterleavedFloat32())
        return;
    float peak = 0.0f;
    for (std::size_t at = 0; at + sizeof(float) <= block->bytes.size(); at += sizeof(float)) {
        float value = 0;
        std::memcpy(&value, &block->bytes[at], sizeof value);
        peak = std::max(peak, std::fabs(value));  // NaN compares false and is left out
    }
    float seen = peak_.load(std::memory_order_relaxed);
    while (peak > seen && !peak_.compare_exchange_weak(seen, peak, std::memory_order_relaxed)) {
    }
}

void PeakMeterOutput::stream(Stream&, const SampleBuffer::Ptr& sample, StreamOutputType type)
{
    if (type == StreamOutputType::audio && sample)
        meter_->feed(*sample);
}

// A capture that runs only for its meter. A sound server that hangs blocks a start, so it
// starts off the main thread; one dropped while starting stops once its start returns.
class SoundMeters::OwnCapture {
public:
    OwnCapture(std::unique_ptr<AudioCapture> capture, std::shared_ptr<PeakMeter> meter)
        : state_(std::make_shared<State>())
    {
        state_->capture = std::move(capture);
        // Nobody waits for the start: its state says what is left to do once it returns.
        static_cast<void>(QtConcurrent::run([state = state_, meter = std::move(meter)] {
            try {
                state->capture->start([meter](const SampleBuffer::Ptr& sample) { meter->feed(*sample); },
                                      [](std::exception_ptr) {});  // a lost input just goes quiet
            } catch (...) {
                return;  // missing or busy: the meter stays at silence, the start says why
            }
            const std::lock_guard lock(state->mutex);
            if (state->dropped)
                state->capture->stop();
            else
                state->running = true;
        }));
    }

    ~OwnCapture()
    {
        const std::lock_guard lock(state_->mutex);
        state_->dropped = true;
        if (state_->running)
            state_->capture->stop();
    }

private:
    struct State {
        std::mutex mutex;
        std::unique_ptr<AudioCapture> capture;
        bool running = false;
        bool dropped = false;
    };
    std::shared_ptr<State> state_;
};

SoundMeters::SoundMeters(ComputerSoundFactory makeSystem, MicrophoneFactory makeMicrophone, QObject* parent)
    : QObject(parent), makeSystem_(std::move(makeSystem)), makeMicrophone_(std::move(makeMicrophone))
{
    timer_.setInterval(kInterval);
    connect(&timer_, &QTimer::timeout, this, &SoundMeters::read);
}

SoundMeters::~SoundMeters() = default;

void SoundMeters::show(const Showing& showing)
{
    if (showing == showing_)
        return;
    const bool deviceChanged = showing.device != showing_.device;
    const bool applicationsChanged = showing.applications != showing_.applications;
    showing_ = showing;

    const bool ownSystem = showing.system && !showing.fromRecording && makeSystem_;
    const bool ownMicrophone = showing.microphone && !showing.fromRecording && makeMicrophone_;
    if (!ownSystem || applicationsChanged)
        systemCapture_.reset();
    if (ownSystem && !systemCapture_)
        systemCapture_ = std::make_unique<OwnCapture>(makeSystem_(showing.applications), systemMeter_);
    if (!ownMicrophone || deviceChanged)
        microphoneCapture_.reset();
    if (ownMicrophone && !microphoneCapture_)
        microphoneCapture_ = std::make_unique<OwnCapture>(makeMicrophone_(showing.device), microphoneMeter_);

    // What was heard before this change belongs to another source, to no meter at all, or to
    // the pause.
    systemMeter_->take();
    microphoneMeter_->take();
    if ((showing.system || showing.microphone) && !showing.held) {
        if (!timer_.isActive())
            timer_.start();
    } else {
        timer_.stop();
    }
    if (!showing.held)
        read();
}

void SoundMeters::read()
{
    const float system = systemMeter_->take();
    const float microphone = microphoneMeter_->take();
    system_ = showing_.system ? std::optional<float>(system) : std::nullopt;
    microphone_ = showing_.microphone ? std::optional<float>(microphone) : std::nullopt;
    emit levelsChanged();
}

}  // namespace tarvo
