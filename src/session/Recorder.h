#pragma once

#include <QObject>
#include <QTimer>

// moc cannot parse the C++20 library headers behind QCoro; it needs none of these.
#ifndef Q_MOC_RUN
#include "encoding/MovieBackend.h"
#include "encoding/MovieWriter.h"
#include "encoding/Quality.h"
#include "platform/AssetWriter.h"
#include "platform/AudioCapture.h"
#include "platform/CaptureService.h"
#include "platform/Power.h"
#include "platform/Preferences.h"
#include "platform/RecordingRepair.h"
#include "platform/WallClock.h"
#include "platform/Workspace.h"
#include "session/CaptureSettings.h"
#include "session/MainThreadAwait.h"
#include "session/Phase.h"
#include "session/PlannedStop.h"
#include "session/RecordingPause.h"
#include "session/RecordingSaver.h"
#include "session/RecordingSession.h"
#include "session/RecordingSettings.h"
#include "session/RecordingTiming.h"
#include "session/RecordingStarter.h"
#include "session/RecordingSupervisor.h"
#include "session/RecordingsFolder.h"
#include "session/RecorderTexts.h"
#include "session/SoundApplicationList.h"
#include "session/SoundMeters.h"
#include "session/SourceCatalogue.h"
#include "sources/Sources.h"
#include "storage/OutputFolder.h"

#include <QCoroTask>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#endif

namespace tarvo {

#ifndef Q_MOC_RUN
// How a recording ended, told once its stop is over.
struct RecordingEnd {
    // The file that keeps the recording; none when nothing was kept.
    std::optional<std::filesystem::path> file;
    // The saved notice when the file was saved whole; empty otherwise.
    std::string savedNotice;
    // What error() says when the system stopped the recording (low disk space, the source
    // gone, a failure) or saving it failed; none when the user stopped it and it was saved.
    std::optional<std::string> problem;
    // Its schedule ended it (a length, a time of day), as the user planned.
    bool asPlanned = false;
};
#endif

// The platform services a recorder works with, every backend chosen by whoever makes the
// recorder. The referenced services outlive the recorder.
struct RecorderServices {
    CaptureService& capture;
    Power& power;
    Workspace& workspace;
    Screens& screens;
    Preferences& preferences;
    StandardLocations& locations;
    // The time on the wall, which scheduled starts and stops wait for.
    WallClock& clock;
    // What each recording's movie writer is built on. Required.
    MovieBackend movie;
    // Finishes the recordings in a folder that a killed recorder left; returns them, and those
    // it refused (each once). Required.
    UnfinishedRepair repairUnfinished;
    // Windows of this application are never offered and never appear in a display recording.
    std::optional<std::string> ownBundleIdentifier = std::string(sources::kOwnBundleIdentifier);
    // Free bytes of the volume holding a folder.
    SpaceMeter measureSpace = availableDiskSpace;
    // With system sound on, before the countdown: throws when no sound server answers. Runs
    // off the main thread. None: nothing is checked before the recording starts.
    std::function<void()> checkSystemSound = nullptr;
    // Records an input beside the system sound: the named one, or the server's default input
    // when none. None: the microphone setting is ignored.
    InputCaptureFactory makeMicrophone = nullptr;
    // The system sound on its own (only the applications named, when any), for its level meter
    // before a recording. None: that meter shows only while recording.
    ComputerSoundFactory makeSystemSound = nullptr;
    // The sound server's inputs; throws when there is no server. Runs off the main thread.
    AudioInputLister listInputs = nullptr;
    // The applications playing sound now; throws when there is no server. Runs off the main
    // thread. None: no application is offered.
    SoundApplicationList::Lister listSoundApplications = nullptr;
    // The notice while recording: how the user stops it where this session runs.
    std::string recordingNotice = texts::kRecordingNotice;
};

// The one object the window, the menus and the application observe: the recording session
// (its phases and their rules in RecordingSession), the user's RecordingSettings, the
// SourceCatalogue and the RecordingsFolder, and the parts that act on the recording under way
// (RecordingStarter, RecordingPause, RecordingSaver, RecordingSupervisor), each forwarded to.
// It holds what they share: the published notice and error, and the recording's writer,
// stream and input. Lives on the main thread; every field is read and written there, and every
// operation runs there.
// The UI reads the fields, writes the settings through the setters and re-reads on changed().
// Other threads (the writer, the capture service) only post work to the main thread.
//
// Destroy it only in `idle` with no operation pending: the application ends a recording
// before it quits.
class Recorder : public QObject, public StreamDelegate {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;
    using DisplayList = SourceCatalogue::DisplayList;
    using WindowList = SourceCatalogue::WindowList;

    static constexpr const char* kFolderPreferenceKey = RecordingsFolder::kPreferenceKey;
    static constexpr const char* kRegionPreferenceKeyPrefix = RecordingSettings::kRegionPreferenceKeyPrefix;

    explicit Recorder(RecorderServices services, QObject* parent = nullptr);
    ~Recorder() override;

    // Published fields; changed() follows every assignment, also of an equal value.
    Phase phase() const { return session_.phase(); }
    // Where the session stands and which actions that allows: asked by every caller that
    // offers an action (window, menu, tray, keys, remote verbs).
    const RecordingSession& session() const { return session_; }
    const DisplayList& displays() const { return catalogue_.displays(); }
    const WindowList& windows() const { return catalogue_.windows(); }
    // The user's recording settings (RecordingSettings says what each means).
    const RecordingSettings& settings() const { return settings_; }
    uint32_t displayID() const { return settings_.displayID(); }
    uint32_t windowID() const { return settings_.windowID(); }
    bool windowMode() const { return settings_.windowMode(); }
    bool regionMode() const { return settings_.regionMode(); }
    const std::optional<Rect>& region() const { return settings_.region(); }
    std::optional<Rect> rememberedRegion(uint32_t displayID) const { return settings_.rememberedRegion(displayID); }
    Quality quality() const { return settings_.quality(); }
    int fps() const { return settings_.fps(); }
    bool systemSound() const { return settings_.systemSound(); }
    const std::vector<std::string>& soundApplications() const { return settings_.soundApplications(); }
    // The applications playing sound, for that choice; its own changed() says when it is relisted.
    SoundApplicationList& soundApplicationList() { return soundApplicationList_; }
    const SoundApplicationList& soundApplicationList() const { return soundApplicationList_; }
    bool microphone() const { return settings_.microphone(); }
    const std::string& microphoneDevice() const { return settings_.microphoneDevice(); }
    // The inputs the last loadInputs() found; empty without a sound server.
    const std::vector<AudioInputDevice>& inputs() const { return catalogue_.inputs(); }
    // Lists the sound server's inputs off the main thread and publishes them.
    QCoro::Task<> loadInputs();
    // The sound sources' live levels. They show while recording, and before it while the
    // sound settings are watched with the microphone on.
    const SoundMeters& soundMeters() const { return meters_; }
    void watchLevels(bool on);
    bool cursor() const { return settings_.cursor(); }
    bool countdownEnabled() const { return settings_.countdownEnabled(); }
    // When the next recording starts and stops (RecordingTiming says how).
    const RecordingTiming& timing() const { return settings_.timing(); }
    int countdown() const { return starter_.countdown(); }
    // While scheduled: when the recording will start.
    const std::optional<WallClock::TimePoint>& scheduledStart() const { return starter_.scheduledStart(); }
    // While scheduled: seconds until the start, as the wall clock reads now; 0 otherwise.
    double secondsToStart() const { return starter_.secondsToStart(); }
    // The last recording was ended by its schedule.
    bool endedAsPlanned() const { return endedAsPlanned_; }
    double elapsed() const { return supervisor_.elapsed(); }
    // The user paused the recording: the clock stands still, nothing is recorded.
    bool paused() const { return session_.phase() == Phase::paused; }
    const std::optional<std::string>& error() const { return error_; }
    const std::string& notice() const { return notice_; }
    bool loading() const { return catalogue_.loading(); }
    const std::filesystem::path& folder() const { return folder_.path(); }
    const std::optional<std::filesystem::path>& latest() const { return folder_.latest(); }
    // The file being recorded, from the start of the recording until it is saved.
    const std::optional<std::filesystem::path>& recordingFile() const { return outputURL_; }
    const std::string& actualSize() const { return actualSize_; }
    const std::string& liveFileSizeText() const { return supervisor_.liveFileSizeText(); }
    bool permissionGranted() const { return catalogue_.permissionGranted(); }
    // A permission the desktop's settings can grant is why capture is refused or failed: only
    // then is the user sent to those settings.
    bool permissionMissing() const { return catalogue_.permissionMissing(); }

    // `elapsed` as HH:MM:SS.
    std::string clockText() const;
    // Seconds recorded so far, fresh rather than as of the last tick: the file's length from its
    // first picture (once it has arrived) to now, less the paused time. 0 when not recording.
    double recordedSeconds() const { return supervisor_.recordedSeconds(); }

    // Settings the UI writes; one announcement per setting, the fields that follow it change
    // with it.
    void setWindowMode(bool on) { change(&RecordingSettings::setWindowMode, on); }
    void setDisplayID(uint32_t id) { change(&RecordingSettings::setDisplayID, id); }
    void setWindowID(uint32_t id) { change(&RecordingSettings::setWindowID, id); }
    void setRegionMode(bool on) { change(&RecordingSettings::setRegionMode, on); }
    void setRegion(std::optional<Rect> region) { change(&RecordingSettings::setRegion, region); }
    void chooseRegion(const Rect& region) { change(&RecordingSettings::chooseRegion, region); }
    void setQuality(Quality quality) { change(&RecordingSettings::setQuality, quality); }
    void setFps(int fps) { change(&RecordingSettings::setFps, fps); }
    void setSystemSound(bool on) { change(&RecordingSettings::setSystemSound, on); }
    void setSoundApplications(std::vector<std::string> applications)
    {
        change(&RecordingSettings::setSoundApplications, std::move(applications));
    }
    void setMicrophone(bool on) { change(&RecordingSettings::setMicrophone, on); }
    void setMicrophoneDevice(std::string device) { change(&RecordingSettings::setMicrophoneDevice, std::move(device)); }
    void setCursor(bool on) { change(&RecordingSettings::setCursor, on); }
    void setCountdownEnabled(bool on) { change(&RecordingSettings::setCountdownEnabled, on); }
    void setTiming(RecordingTiming timing) { change(&RecordingSettings::setTiming, std::move(timing)); }
    void clearError();
    // A word from the application in the notice line, shown only while idle: a recording
    // under way owns the line.
    void note(std::string notice);

    // Starting (only from idle with no start task): returns at once; the start task finds the
    // source, counts down (or, with a start time in the timing, waits for it in `scheduled`)
    // and begins the recording. A timing that cannot be carried out is refused in error().
    // While scheduled, starts at once.
    void start();
    // Cancels and forgets the start task; a countdown or a schedule returns to idle at once.
    void cancelCountdown();
    // True from start() until the start task ends.
    bool hasStartTask() const { return session_.hasStartTask(); }
    // The notice of the next recordings: how the user stops them where this session runs.
    void setRecordingNotice(std::string notice) { services_.recordingNotice = std::move(notice); }
    // Starting, and the desktop's own dialog is choosing the source: nothing is captured yet.
    bool choosingSource() const { return starter_.choosingSource(); }
    // The window takes itself off the screen as the recording of it starts: the recording's
    // first picture waits for the screen without it.
    void ownWindowLeaves() { starter_.ownWindowLeaves(); }
    // Cancelled countdowns still letting go of what they prepared (an encoder that is still
    // opening is waited for). Destroy the recorder only once this is 0 as well.
    int abandonedPreparations() const { return starter_.abandonedPreparations(); }

    // Stops a running recording and saves it; `reason` is why, when the system stops it.
    // Only acts where the session allows a stop (recording or paused); always ends in idle.
    QCoro::Task<> stop(std::optional<std::string> reason = std::nullopt);
    // Pausing and resuming, only where the session allows it. A stop while paused saves what
    // was recorded.
    void pause();
    void resume();
    void togglePause();

    // For quitting: `confirm` runs once the session is idle, so the file is finished first.
    void requestStopForTermination(std::function<void()> confirm);
    // For a process being ended from under its event loop (exit() called while it runs, as
    // Qt's X11 platform does when the X server is gone): finishes a recording under way at
    // once, waiting at most `patience` for the file. No notice, no phase change: nothing of
    // the session runs afterwards. Main thread only. True when the file was finished.
    bool finishBeforeExit(std::chrono::milliseconds patience);

    // Sources and permission.
    QCoro::Task<> loadSources();
    QCoro::Task<> autoLoadIfAuthorized();
    std::shared_ptr<const Display> selectedDisplay() const { return catalogue_.display(settings_.displayID()); }
    // The selected display as it looks now, where the capture service has such a picture.
    std::unique_ptr<PixelBuffer> selectedDisplayPicture() const;
    std::shared_ptr<const Window> selectedWindow() const { return catalogue_.window(settings_.windowID()); }
    std::string displayName(const Display& display) const { return catalogue_.displayName(display); }
    // The desktop's screens: names for the displays (round trips to the desktop).
    std::vector<ScreenInfo> screens() const { return services_.screens.screens(); }
    std::string selectionName() const { return catalogue_.selectionName(settings_); }
    void openPermissions();
    // Forgets the source the desktop's own dialog chose and remembers: the next recording asks
    // again. Nothing where the program lists the sources itself.
    void chooseSourceAgain();
    bool desktopChoosesSource() const;
    // Whether the window gets out of a recording of its screen by minimising itself.
    bool windowHidesFromCapture() const { return services_.workspace.minimisesWindows(); }

    // Output folder.
    // At start-up: repairs, off the main thread, the recordings in the folder that a crash
    // left unfinished, and says so in the notice (the latest file becomes the last of them).
    QCoro::Task<> repairInterruptedRecordings();
    // The folder the user chose in the window's folder dialog: used from the next recording on,
    // and remembered.
    void setFolder(std::filesystem::path folder);
    void revealLatest() { folder_.revealLatest(); }
    void openFolder() { folder_.open(); }
    static std::optional<int64_t> availableDiskSpace(const std::filesystem::path& location);

    // The capture stopped by itself; called on a thread of the capture service.
    void streamDidStopWithError(Stream& stream, std::exception_ptr error) override
    {
        supervisor_.streamDidStopWithError(stream, std::move(error));
    }

signals:
    void changed();
    // A recording ended: emitted at the end of its stop, once notice() and error() tell the
    // outcome, just before the phase returns to idle.
    void recordingEnded(const tarvo::RecordingEnd& end);
    // A scheduled recording did not start when its time came; `reason` is error()'s text.
    void scheduledStartFailed(const std::string& reason);

private:
    // The parts that work on the recorder's fields.
    friend class RecordingPause;
    friend class RecordingPreparer;
    friend class RecordingSaver;
    friend class RecordingStarter;
    friend class RecordingSupervisor;

    template <typename Field, typename Value>
    void publish(Field& field, Value&& value)
    {
        field = std::forward<Value>(value);
        emit changed();
    }
    template <typename Value, typename Given>
    void change(void (RecordingSettings::*set)(Value), Given&& value)
    {
        (settings_.*set)(std::forward<Given>(value));
        emit changed();
    }
    void setPhase(Phase phase);
    // Once idle with nothing left to let go of: what waits for that runs.
    void runIdleWaiters();

    // The catalogue's permission and listing state changed: told.
    void setPermissionMissing(bool missing)
    {
        catalogue_.setPermissionMissing(missing);
        emit changed();
    }

    // Nothing of the input reaches the writer after this.
    void stopMicrophone();
    void updateMeters();
    bool recordsMicrophone() const { return settings_.microphone() && services_.makeMicrophone != nullptr; }

    RecorderServices services_;

    // Published.
    RecordingSession session_;
    SourceCatalogue catalogue_;
    RecordingSettings settings_;
    std::optional<std::string> error_;
    std::string notice_;
    RecordingsFolder folder_;
    std::string actualSize_;

    // Private. The writer is declared before the stream: the stream, which delivers to the
    // writer's queue, must go first.
    std::shared_ptr<MovieWriter> sink_;
    std::unique_ptr<Stream> stream_;
    // Delivers to the writer's queue, so it is declared after the writer and goes first.
    std::unique_ptr<AudioCapture> microphoneCapture_;
    SoundApplicationList soundApplicationList_;
    SoundMeters meters_;
    bool levelsWatched_ = false;
    // The input went away during the recording: its track is silent from there.
    bool microphoneLost_ = false;
    std::optional<std::filesystem::path> outputURL_;
    std::unique_ptr<PowerAssertion> sleepAssertion_;
    // The timing of the recording under way or scheduled, made concrete at its start.
    std::optional<Schedule> schedule_;
    // Ends the recording after its planned length or at its time.
    std::unique_ptr<PlannedStop> plannedStop_;
    bool endedAsPlanned_ = false;
    // Where the planned stop puts the end of the file (host time).
    std::optional<MediaTime> plannedEnd_;
    // Minutes a scheduled recording began after its time (the machine slept through it).
    int lateStartMinutes_ = 0;
    std::vector<std::function<void()>> idleWaiters_;
    // The notice before "recording" replaced it: a save that fails puts it back rather than
    // leave a recording announced while idle.
    std::string noticeBeforeRecording_;
    // Counts the recordings begun (RecordingStarter::begin). A failure report carries the
    // number of its recording, so a late report of an earlier recording cannot stop a later
    // one. Read on the capture's thread.
    std::atomic<uint64_t> recordingNumber_{0};

    RecordingPause pause_{*this};
    RecordingSaver saver_{*this};
    RecordingStarter starter_{*this};
    RecordingSupervisor supervisor_{*this};
};

}  // namespace tarvo
