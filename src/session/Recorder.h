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
#include "platform/Workspace.h"
#include "session/CaptureSettings.h"
#include "session/MainThreadAwait.h"
#include "session/Phase.h"
#include "session/RecordingSession.h"
#include "session/RecordingSettings.h"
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
    FolderPanel& folderPanel;
    StandardLocations& locations;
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
    // The system sound on its own, for its level meter before a recording. None: that meter
    // shows only while recording.
    AudioCaptureFactory makeSystemSound = nullptr;
    // The sound server's inputs; throws when there is no server. Runs off the main thread.
    AudioInputLister listInputs = nullptr;
    // The applications playing sound now; throws when there is no server. Runs off the main
    // thread. None: no application is offered.
    SoundApplicationList::Lister listSoundApplications = nullptr;
    // The notice while recording: how the user stops it where this session runs.
    std::string recordingNotice = texts::kRecordingNotice;
};

// The one object the window, the menus and the application observe: the recording session
// (its phases and their rules in RecordingSession; starting, stopping, pausing, supervising
// here), the user's RecordingSettings, the SourceCatalogue and the RecordingsFolder, each
// forwarded to. Lives on the main thread; every field is read and written there, and every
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
    int countdown() const { return countdown_; }
    double elapsed() const { return elapsed_; }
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
    const std::string& liveFileSizeText() const { return liveFileSizeText_; }
    bool permissionGranted() const { return catalogue_.permissionGranted(); }
    // A permission the desktop's settings can grant is why capture is refused or failed: only
    // then is the user sent to those settings.
    bool permissionMissing() const { return catalogue_.permissionMissing(); }

    // `elapsed` as HH:MM:SS.
    std::string clockText() const;
    // Seconds recorded so far, fresh rather than as of the last tick: the file's length from its
    // first picture (once it has arrived) to now, less the paused time. 0 when not recording.
    double recordedSeconds() const;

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
    void clearError();
    // A word from the application in the notice line, shown only while idle: a recording
    // under way owns the line.
    void note(std::string notice);

    // Starting (only from idle with no start task): returns at once; the start task finds the
    // source, counts down and begins the recording.
    void start();
    // Cancels and forgets the start task; a countdown returns to idle at once.
    void cancelCountdown();
    // True from start() until the start task ends.
    bool hasStartTask() const { return session_.hasStartTask(); }
    // The notice of the next recordings: how the user stops them where this session runs.
    void setRecordingNotice(std::string notice) { services_.recordingNotice = std::move(notice); }
    // Starting, and the desktop's own dialog is choosing the source: nothing is captured yet.
    bool choosingSource() const { return choosingSource_; }
    // The window takes itself off the screen as the recording of it starts: the recording's
    // first picture waits for the screen without it.
    void ownWindowLeaves() { ownWindowLeaving_ = true; }
    // Cancelled countdowns still letting go of what they prepared (an encoder that is still
    // opening is waited for). Destroy the recorder only once this is 0 as well.
    int abandonedPreparations() const { return abandonedPreparations_; }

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
    // The dialog the window asks for a folder with.
    FolderPanel& folderPanel() const { return services_.folderPanel; }
    void revealLatest() { folder_.revealLatest(); }
    void openFolder() { folder_.open(); }
    static std::optional<int64_t> availableDiskSpace(const std::filesystem::path& location);

    // The capture stopped by itself; called on a thread of the capture service.
    void streamDidStopWithError(Stream& stream, std::exception_ptr error) override;

signals:
    void changed();
    // A recording ended: emitted at the end of its stop, once notice() and error() tell the
    // outcome, just before the phase returns to idle.
    void recordingEnded(const tarvo::RecordingEnd& end);

private:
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

    // Start.
    QCoro::Task<> runStartTask(CancelToken token);
    // What can fail before the countdown as well as after it: the folder and the sound server.
    struct FailureReport {
        std::exception_ptr failure;
    };
    QCoro::Task<std::optional<FailureReport>> checkBeforeCountdown();
    void failStart(const std::exception_ptr& failure, const std::string& lead);
    void endStartTask(const CancelToken& token);
    // What a recording is made of with the settings and the content of now: the source, its
    // size, the stream's configuration and what the writer is made with. Throws the
    // CaptureFailure that refuses the start (source gone, region outside the display, ...).
    struct RecordingPlan {
        ContentFilter filter;
        PixelSize size;
        StreamConfiguration configuration;
        std::filesystem::path folder;
        Quality quality = Quality::clear;
        int fps = 0;
        bool systemSound = false;
        bool microphone = false;
    };
    RecordingPlan planRecording(const ShareableContent& content) const;
    // Made while the countdown runs, for the recording it leads into: the writer with its
    // encoders open and no file on disk yet, the stream with its buffers and sound, both for
    // `plan`; the file is `file` once the writer opens it.
    struct PreparedStart {
        RecordingPlan plan;
        std::filesystem::path file;
        std::shared_ptr<MovieWriter> writer;
        std::unique_ptr<Stream> stream;
        // Made for what would be made `now`, and its file's name still free.
        bool serves(const RecordingPlan& now) const;
    };
    // Null when something failed: begin() then does it all again and says why.
    QCoro::Task<std::unique_ptr<PreparedStart>> prepareStart(std::chrono::system_clock::time_point startsAt);
    static QCoro::Task<> releasePrepared(std::unique_ptr<PreparedStart> prepared);
    std::shared_ptr<MovieWriter> makeWriter(const RecordingPlan& plan, const std::filesystem::path& file,
                                            MovieWriter::Opening opening) const;
    std::unique_ptr<Stream> makeStream(const RecordingPlan& plan, const std::shared_ptr<MovieWriter>& writer);
    QCoro::Task<> begin(std::unique_ptr<PreparedStart> prepared = nullptr);
    // The content a recording starts from: for a display, once the windows of this application
    // that get out of its way (by minimising as the phase says) are off the screen, or after a
    // short while.
    QCoro::Task<ShareableContent> contentWithoutOwnWindows();
    ContentFilter findSource(const ShareableContent& content) const;
    void enterRecording(PixelSize size);
    QCoro::Task<> abandonStart(std::optional<std::filesystem::path> pending);
    // Starts the input into the writer, off the main thread; throws what its start throws.
    QCoro::Task<> startMicrophone(uint64_t session);
    void stopMicrophone();
    void updateMeters();
    bool recordsMicrophone() const { return settings_.microphone() && services_.makeMicrophone != nullptr; }

    // Stop and supervision.
    QCoro::Task<MovieWriter::FinishResult> finishFile(MediaTime end);
    void reportSaved(const MovieWriter::Counts& counts, const std::optional<std::filesystem::path>& file,
                     const std::optional<std::string>& reason);
    // `file` is where the file is now; `keptWrittenMedia`: it plays what was recorded before
    // the failure.
    void reportSaveFailed(const std::exception_ptr& failure, const std::optional<std::filesystem::path>& file,
                          bool keptWrittenMedia);
    void stopForReason(std::string reason);
    void postStopForReason(std::string reason);
    void tick();
    // Where the clock starts: the file's first picture once the writer has it, else the moment
    // the capture started. The file and the clock then have one length.
    std::optional<Clock::time_point> clockOrigin() const;
    // The file's length at a moment on the host clock, less the paused time.
    double recordedSecondsAt(const MediaTime& hostTime) const;

    RecorderServices services_;
    bool choosingSource_ = false;
    bool ownWindowLeaving_ = false;

    // Published.
    RecordingSession session_;
    SourceCatalogue catalogue_;
    RecordingSettings settings_;
    int countdown_ = 3;
    double elapsed_ = 0;
    std::optional<std::string> error_;
    std::string notice_;
    RecordingsFolder folder_;
    std::string actualSize_;
    std::string liveFileSizeText_;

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
    // The applications chosen to record played nothing while recorded.
    bool chosenSoundSilent_ = false;
    std::optional<std::filesystem::path> outputURL_;
    std::unique_ptr<QTimer> timer_;
    std::optional<Clock::time_point> startedAt_;
    std::unique_ptr<PowerAssertion> sleepAssertion_;
    std::optional<Clock::time_point> lastDiskCheck_;  // none: the distant past, a check is due
    std::optional<Clock::time_point> lastSizeCheck_;
    // Seconds into the recording from which the system sound stopped arriving, once noticed.
    std::optional<double> soundMissingAfter_;
    bool stopRequestedDuringStart_ = false;
    std::vector<std::function<void()>> idleWaiters_;
    int abandonedPreparations_ = 0;
    // A failure of the writer or the capture reported while starting: the recording it would
    // start is already broken, so the start fails with it.
    std::optional<std::string> stopReasonDuringStart_;
    // The notice before "recording" replaced it: a save that fails puts it back rather than
    // leave a recording announced while idle.
    std::string noticeBeforeRecording_;
    std::string noticeBeforePause_;
    // Counts begin() calls. A failure report carries the number of its recording, so a late
    // report of an earlier recording cannot stop a later one. Read on the capture's thread.
    std::atomic<uint64_t> recordingNumber_{0};
};

}  // namespace tarvo
