#include "session/Recorder.h"

#include "session/CaptureRegion.h"
#include "session/RecorderTexts.h"

namespace tarvo {

namespace {

std::filesystem::path initialFolder(const Preferences& preferences, const StandardLocations& locations)
{
    // A stored path is used as it is, even if it does not exist yet; an empty one names no
    // folder (it would mean wherever the process happens to run).
    if (auto stored = preferences.string(Recorder::kFolderPreferenceKey); stored && !stored->empty())
        return std::filesystem::path(*stored);
    return locations.moviesFolder() / "Tarvo录屏";
}

}  // namespace

Recorder::Recorder(RecorderServices services, QObject* parent)
    : QObject(parent),
      services_(std::move(services)),
      notice_(texts::kIdleNotice),
      folder_(initialFolder(services_.preferences, services_.locations)),
      actualSize_(texts::kNativeSize),
      permissionGranted_(services_.capture.preflightScreenCaptureAccess()),
      permissionMissing_(!permissionGranted_ && services_.capture.accessRefusal() == FailureCause::permission),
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

void Recorder::updateMeters()
{
    const bool recording = phase_ == Phase::recording;
    // Before a recording the meters capture for themselves: only while the user looks at them
    // and has asked for the microphone, whose level is what they are there to show.
    const bool beforeRecording = phase_ == Phase::idle && levelsWatched_ && recordsMicrophone();
    meters_.show({.system = (recording || beforeRecording) && systemSound_,
                  .microphone = (recording || beforeRecording) && recordsMicrophone(),
                  .fromRecording = recording,
                  .device = microphoneDeviceOrDefault()});
}

std::string Recorder::clockText() const { return texts::clockText(elapsed_); }

// One announcement per setting: the fields that follow it change with it.
void Recorder::setWindowMode(bool on)
{
    if (on)
        regionMode_ = false;
    publish(windowMode_, on);
}
void Recorder::setRegionMode(bool on)
{
    if (on)
        windowMode_ = false;
    publish(regionMode_, on);
}
void Recorder::setDisplayID(uint32_t id)
{
    region_ = rememberedRegion(id);
    publish(displayID_, id);
}
void Recorder::setWindowID(uint32_t id) { publish(windowID_, id); }
void Recorder::setRegion(std::optional<Rect> region) { publish(region_, region); }

void Recorder::chooseRegion(const Rect& region)
{
    const Rect recorded = recordableRegion(region);
    services_.preferences.setString(kRegionPreferenceKeyPrefix + std::to_string(displayID_), regionText(recorded));
    publish(region_, recorded);
}

std::optional<Rect> Recorder::rememberedRegion(uint32_t displayID) const
{
    const auto stored = services_.preferences.string(kRegionPreferenceKeyPrefix + std::to_string(displayID));
    return stored ? parseRegion(*stored) : std::nullopt;
}
void Recorder::setQuality(Quality quality) { publish(quality_, quality); }
void Recorder::setFps(int fps) { publish(fps_, fps); }
void Recorder::setSystemSound(bool on) { publish(systemSound_, on); }
void Recorder::setSoundApplications(std::vector<std::string> applications)
{
    publish(soundApplications_, std::move(applications));
}
void Recorder::setMicrophone(bool on) { publish(microphone_, on); }
void Recorder::setMicrophoneDevice(std::string device) { publish(microphoneDevice_, std::move(device)); }
void Recorder::setCursor(bool on) { publish(cursor_, on); }
void Recorder::setCountdownEnabled(bool on) { publish(countdownEnabled_, on); }
void Recorder::clearError() { publish(error_, std::nullopt); }

void Recorder::note(std::string notice)
{
    if (phase_ == Phase::idle && !countdownTask_)
        publish(notice_, std::move(notice));
}

void Recorder::setPhase(Phase phase)
{
    publish(phase_, phase);
    runIdleWaiters();
}

void Recorder::runIdleWaiters()
{
    if (phase_ != Phase::idle || abandonedPreparations_ > 0 || idleWaiters_.empty())
        return;
    // Taken whole first: a callback added while these run waits for the next return to idle.
    auto waiters = std::exchange(idleWaiters_, {});
    for (auto& waiter : waiters)
        waiter();
}

}  // namespace tarvo
