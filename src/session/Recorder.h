#pragma once

#include <QObject>
#include <QTimer>

// moc cannot parse the C++20 library headers behind QCoro; it needs none of these.
#ifndef Q_MOC_RUN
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
#include "session/RecorderTexts.h"
#include "session/SoundApplicationList.h"
#include "session/SoundMeters.h"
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

// The platform services a recorder works with. The referenced services outlive the recorder.
struct RecorderServices {
    CaptureService& capture;
    Power& power;
    Workspace& workspace;
    Screens& screens;
    Preferences& preferences;
    FolderPanel& folderPanel;
    StandardLocations& locations;
    AssetWriterFactory makeWriter = defaultAssetWriterFactory();
    // Windows of this application are never offered and never appear in a display recording.
    std::optional<std::string> ownBundleIdentifier = std::string(sources::kOwnBundleIdentifier);
    // Free bytes of the volume holding a folder.
    SpaceMeter measureSpace = availableDiskSpace;
    // Finishes the recordings in a folder that a killed recorder left; returns them, and those
    // it refused (each once).
    std::function<UnfinishedRepairs(const std::filesystem::path&)> repairUnfinished = repairUnfinishedRecordings;
    // With system sound on, before the countdown: throws when no sound server answers. Runs
    // off the main thread. None: nothing is checked before the recording starts.
    std::function<void()> checkSystemSound = nullptr;
    // Records an input beside the system sound: the named one, or the server's default input
    // when none. None: the microphone setting is ignored.
    std::function<std::unique_ptr<AudioCapture>(std::optional<std::string>)> makeMicrophone = nullptr;
    // The system sound on its own, for its level meter before a recording. None: that meter
    // shows only while recording.
    AudioCaptureFactory makeSystemSound = nullptr;
    // The sound server's inputs; throws when there is no server. Runs off the main thread.
    std::function<std::vector<AudioInputDevice>()> listInputs = nullptr;
    // The applications playing sound now; throws when there is no server. Runs off the main
    // thread. None: no application is offered.
    SoundApplicationList::Lister listSoundApplications = nullptr;
    // The notice while recording: how the user stops it where this session runs.
    std::string recordingNotice = texts::kRecordingNotice;
};

// The one recording session of the application and the user's recording settings. Lives on
// the main thread; every field is read and written there, and every operation runs there.
// The UI reads the fields, writes the settings through the setters and re-reads on changed().
// Other threads (the writer, the capture service) only post work to the main thread.
//
// Destroy it only in `idle` with no operation pending: the application ends a recording
// before it quits.
class Recorder : public QObject, public StreamDelegate {
    Q_OBJECT

public:
    using Clock = std::chrono::steady_clock;
    using DisplayList = std::vector<std::shared_ptr<const Display>>;
    using WindowList = std::vector<std::shared_ptr<const Window>>;

    static constexpr const char* kFolderPreferenceKey = "recordingFolder";
    // Followed by the display id: the last region chosen on that display, "X,Y,WxH".
    static constexpr const char* kRegionPreferenceKeyPrefix = "region/";

    explicit Recorder(RecorderServices services, QObject* parent = nullptr);
    ~Recorder() override;

    // Published fields; changed() follows every assignment, also of an equal value.
    Phase phase() const { return phase_; }
    const DisplayList& displays() const { return displays_; }
    const WindowList& windows() const { return windows_; }
    uint32_t displayID() const { return displayID_; }
    uint32_t windowID() const { return windowID_; }
    bool windowMode() const { return windowMode_; }
    // A region of the chosen display is recorded rather than all of it (not in window mode).
    bool regionMode() const { return regionMode_ && !windowMode_; }
    // The region of the chosen display, in its pixels: the one set, else the one remembered
    // for that display; none when there is neither.
    const std::optional<Rect>& region() const { return region_; }
    // The region remembered for a display, as it was chosen (it may not fit the display now).
    std::optional<Rect> rememberedRegion(uint32_t displayID) const;
    Quality quality() const { return quality_; }
    int fps() const { return fps_; }
    bool systemSound() const { return systemSound_; }
    // Whose sound the system sound is: these applications only (as namesApplication() matches
    // them); empty: everything the computer plays.
    const std::vector<std::string>& soundApplications() const { return soundApplications_; }
    // The applications playing sound, for that choice; its own changed() says when it is relisted.
    SoundApplicationList& soundApplicationList() { return soundApplicationList_; }
    const SoundApplicationList& soundApplicationList() const { return soundApplicationList_; }
    bool microphone() const { return microphone_; }
    // The input to record; empty for the server's default input.
    const std::string& microphoneDevice() const { return microphoneDevice_; }
    // The inputs the last loadInputs() found; empty without a sound server.
    const std::vector<AudioInputDevice>& inputs() const { return inputs_; }
    // Lists the sound server's inputs off the main thread and publishes them.
    QCoro::Task<> loadInputs();
    // The sound sources' live levels. They show while recording, and before it while the
    // sound settings are watched with the microphone on.
    const SoundMeters& soundMeters() const { return meters_; }
    void watchLevels(bool on);
    bool cursor() const { return cursor_; }
    bool countdownEnabled() const { return countdownEnabled_; }
    int countdown() const { return countdown_; }
    double elapsed() const { return elapsed_; }
    // While recording: the user paused it. The clock stands still, nothing is recorded.
    bool paused() const { return paused_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::string& notice() const { return notice_; }
    bool loading() const { return loading_; }
    const std::filesystem::path& folder() const { return folder_; }
    const std::optional<std::filesystem::path>& latest() const { return latest_; }
    // The file being recorded, from the start of the recording until it is saved.
    const std::optional<std::filesystem::path>& recordingFile() const { return outputURL_; }
    const std::string& actualSize() const { return actualSize_; }
    const std::string& liveFileSizeText() const { return liveFileSizeText_; }
    bool permissionGranted() const { return permissionGranted_; }
    // A permission the desktop's settings can grant is why capture is refused or failed: only
    // then is the user sent to those settings.
    bool permissionMissing() const { return permissionMissing_; }

    // `elapsed` as HH:MM:SS.
    std::string clockText() const;
    // Seconds recorded so far, fresh rather than as of the last tick: the file's length from its
    // first picture (once it has arrived) to now, less the paused time. 0 when not recording.
    double recordedSeconds() const;

    // Settings the UI writes.
    void setWindowMode(bool on);
    void setDisplayID(uint32_t id);
    void setWindowID(uint32_t id);
    void setRegionMode(bool on);
    // Pixels of the chosen display, as recordableRegion() makes them; checked against the
    // display when the recording starts. For this session only.
    void setRegion(std::optional<Rect> region);
    // The region the user chose on the chosen display: set, and remembered for that display.
    void chooseRegion(const Rect& region);
    void setQuality(Quality quality);
    void setFps(int fps);
    void setSystemSound(bool on);
    void setSoundApplications(std::vector<std::string> applications);
    void setMicrophone(bool on);
    void setMicrophoneDevice(std::string device);
    void setCursor(bool on);
    void setCountdownEnabled(bool on);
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
    bool hasStartTask() const { return countdownTask_.has_value(); }
    // Cancelled countdowns still letting go of what they prepared (an encoder that is still
    // opening is waited for). Destroy the recorder only once this is 0 as well.
    int abandonedPreparations() const { return abandonedPreparations_; }

    // Stops a running recording and saves it; `reason` is why, when the system stops it.
    // Only acts while recording; always ends in idle.
    QCoro::Task<> stop(std::optional<std::string> reason = std::nullopt);
    // Pausing and resuming, only while recording. A stop while paused saves what was recorded.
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
    std::shared_ptr<const Display> selectedDisplay() const;
    // The selected display as it looks now, where the capture service has such a picture.
    std::unique_ptr<PixelBuffer> selectedDisplayPicture() const;
    std::shared_ptr<const Window> selectedWindow() const;
    std::string displayName(const Display& display) const;
    // The desktop's screens: names for the displays (round trips to the desktop).
    std::vector<ScreenInfo> screens() const { return services_.screens.screens(); }
    std::string selectionName() const;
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
    void chooseFolder();
    void revealLatest();
    void openFolder();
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
    void setPhase(Phase phase);
    // Once idle with nothing left to let go of: what waits for that runs.
    void runIdleWaiters();

    // Sources and permission: the preflight's answer, and the message of a failed listing.
    void readPermission();
    std::string listingFailure(const std::exception_ptr& failure) const;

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
    bool recordsMicrophone() const { return microphone_ && services_.makeMicrophone != nullptr; }
    std::optional<std::string> microphoneDeviceOrDefault() const
    {
        return microphoneDevice_.empty() ? std::nullopt : std::optional<std::string>(microphoneDevice_);
    }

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

    // Published.
    Phase phase_ = Phase::idle;
    bool paused_ = false;
    DisplayList displays_;
    WindowList windows_;
    uint32_t displayID_ = 0;
    uint32_t windowID_ = 0;
    bool windowMode_ = false;
    bool regionMode_ = false;
    std::optional<Rect> region_;
    Quality quality_ = Quality::clear;
    int fps_ = 60;
    bool systemSound_ = true;
    std::vector<std::string> soundApplications_;
    bool microphone_ = false;
    std::string microphoneDevice_;
    std::vector<AudioInputDevice> inputs_;
    // Input listings are numbered as they start: one that answers after a newer one has been
    // published is stale (a device unplugged since) and is dropped.
    uint64_t inputListingsStarted_ = 0;
    uint64_t inputListingPublished_ = 0;
    bool cursor_ = true;
    bool countdownEnabled_ = true;
    int countdown_ = 3;
    double elapsed_ = 0;
    std::optional<std::string> error_;
    std::string notice_;
    bool loading_ = false;
    std::filesystem::path folder_;
    std::optional<std::filesystem::path> latest_;
    std::string actualSize_;
    std::string liveFileSizeText_;
    bool permissionGranted_ = false;
    bool permissionMissing_ = false;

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
    std::optional<CancelToken> countdownTask_;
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
    std::atomic<uint64_t> session_{0};
};

}  // namespace tarvo
