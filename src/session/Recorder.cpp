#include "session/Recorder.h"

#include "session/CaptureRegion.h"
#include "session/RecorderTexts.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

namespace tarvo {

Recorder::Recorder(RecorderServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      catalogue_(services_.capture, services_.screens, services_.ownBundleIdentifier),
      settings_(services_.preferences),
      notice_(texts::kIdleNotice),
      folder_(services_.preferences, services_.locations, services_.workspace),
      actualSize_(texts::kNativeSize),
      soundApplicationList_(services_.listSoundApplications),
      meters_(services_.makeSystemSound, services_.makeMicrophone)
{
    connect(this, &Recorder::changed, this, &Recorder::updateMeters);
}

Recorder::~Recorder()
{
    // The stream and the input deliver to the writer's queue: they go first.
    stopMicrophone();
    stream_.reset();
    sink_.reset();
}

void Recorder::watchLevels(bool on)
{
    levelsWatched_ = on;
    updateMeters();
}

void Recorder::stopMicrophone()
{
    if (microphoneCapture_)
        microphoneCapture_->stop();
    microphoneCapture_.reset();
}

void Recorder::updateMeters()
{
    // A paused recording keeps its meters, holding their last levels; they read again with the
    // resume.
    const bool recording = session_.underWay();
    // Before a recording the meters capture for themselves: only while the user looks at them
    // and has asked for the microphone, whose level is what they are there to show.
    const bool beforeRecording = session_.phase() == Phase::idle && levelsWatched_ && recordsMicrophone();
    meters_.show({.system = (recording || beforeRecording) && settings_.systemSound(),
                  .microphone = (recording || beforeRecording) && recordsMicrophone(),
                  .fromRecording = recording,
                  .held = session_.phase() == Phase::paused,
                  .device = settings_.microphoneDeviceOrDefault(),
                  .applications = settings_.soundApplications()});
}

std::string Recorder::clockText() const { return texts::clockText(supervisor_.elapsed()); }

void Recorder::clearError() { publish(error_, std::nullopt); }

void Recorder::note(std::string notice)
{
    if (session_.atRest())
        publish(notice_, std::move(notice));
}

void Recorder::setFolder(std::filesystem::path folder)
{
    folder_.choose(std::move(folder));
    emit changed();
}

QCoro::Task<> Recorder::repairInterruptedRecordings()
{
    QPointer<Recorder> self(this);
    // Made before the co_await: GCC 12 destroys a lambda's captures twice when the lambda is a
    // temporary inside the awaited expression.
    QFuture<UnfinishedRepairs> running =
        QtConcurrent::run([repair = services_.repairUnfinished, folder = folder_.path()] {
            return repair ? repair(folder) : UnfinishedRepairs{};
        });
    const UnfinishedRepairs done = co_await running;
    if (!self || (done.repaired.empty() && done.refused.empty()))
        co_return;
    if (!done.repaired.empty()) {
        folder_.setLatest(done.repaired.back());
        emit changed();
    }
    // A recording started meanwhile owns the notice line.
    if (session_.phase() != Phase::idle)
        co_return;
    std::string notice;
    if (!done.repaired.empty())
        notice = texts::repairedNotice(done.repaired.size(), done.repaired.back().filename().string());
    for (const RefusedRecording& refused : done.refused)
        notice += (notice.empty() ? "" : "\n") +
                  texts::refusedRepairNotice(refused.file.filename().string(), refused.reason);
    publish(notice_, notice);
}

std::optional<int64_t> Recorder::availableDiskSpace(const std::filesystem::path& location)
{
    return tarvo::availableDiskSpace(location);
}

void Recorder::start() { starter_.start(); }

void Recorder::cancelCountdown() { starter_.cancelCountdown(); }

QCoro::Task<> Recorder::stop(std::optional<std::string> reason) { return saver_.stop(std::move(reason)); }

void Recorder::pause() { pause_.pause(); }

void Recorder::resume() { pause_.resume(); }

void Recorder::togglePause() { pause_.toggle(); }

void Recorder::requestStopForTermination(std::function<void()> confirm)
{
    saver_.requestStopForTermination(std::move(confirm));
}

bool Recorder::finishBeforeExit(std::chrono::milliseconds patience) { return saver_.finishBeforeExit(patience); }

void Recorder::setPhase(Phase phase)
{
    session_.enter(phase);
    emit changed();
    runIdleWaiters();
}

void Recorder::runIdleWaiters()
{
    if (session_.phase() != Phase::idle || starter_.abandonedPreparations() > 0 || idleWaiters_.empty())
        return;
    // Taken whole first: a callback added while these run waits for the next return to idle.
    auto waiters = std::exchange(idleWaiters_, {});
    for (auto& waiter : waiters)
        waiter();
}

}  // namespace tarvo
