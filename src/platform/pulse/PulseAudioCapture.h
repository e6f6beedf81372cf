#pragma once

#include "platform/AudioCapture.h"
#include "platform/pulse/AudioClock.h"
#include "platform/pulse/PulseHandles.h"

#include <pulse/introspect.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::pulse {

// A record stream's timing report, as of host time `takenNs`: the stream byte at `writeIndex`
// was captured `delayNs` before then (negative for a monitor: its sink plays that byte only
// later).
struct TimingReport {
    bool valid = false;
    int64_t takenNs = 0;
    int64_t writeIndex = 0;
    int64_t delayNs = 0;
};

// The report a server's timing answer makes, read with the wall and host clocks as they are now.
TimingReport timingReportOf(const pa_timing_info& info, const timeval& wallNow, int64_t hostNowNs);

// Records the default output's monitor, or an input, through libpulse's threaded loop. The loop's thread
// is "the capture's own thread": it runs every libpulse callback and both handlers, with the
// loop's lock held, so the state below marked "loop lock" is only touched under that lock.
class PulseAudioCapture final : public AudioCapture {
public:
    // What is recorded: the default output's monitor, or an input (the named one, else the
    // server's default input, followed when it changes).
    // Or one stream of an application: the monitor of the output it plays into, limited to
    // that stream (the server's sink input `sinkInput`, playing into `sink`).
    struct Target {
        bool input = false;
        std::optional<std::string> device;
        std::optional<uint32_t> sinkInput;
        std::string sink;
    };
    PulseAudioCapture() : PulseAudioCapture(Target{}) {}
    explicit PulseAudioCapture(Target target);
    ~PulseAudioCapture() override;
    PulseAudioCapture(const PulseAudioCapture&) = delete;
    PulseAudioCapture& operator=(const PulseAudioCapture&) = delete;

    void start(SampleHandler onSamples, FailureHandler onFailure) override;
    // Safe from any thread. From inside a handler it only ends delivery; the loop itself is
    // then stopped by the destructor (a thread cannot join itself).
    void stop() override;
    MediaTime soundStartsAt() const override;
    void checkServer() override;
    void setPaused(bool paused) override;
    // The server's inputs (no monitors), without recording.
    std::vector<AudioInputDevice> listInputs();

private:
    // Makes the loop and the context and starts connecting; throws the no-server error.
    void openContext();
    // Steps of start(), run with the loop lock held; each throws a readable PlatformError.
    void connectContext(pa_usec_t deadline);
    std::string defaultMonitorSource(pa_usec_t deadline);
    // The input to record, checked to exist; empty for the server's default input.
    std::string inputSource(pa_usec_t deadline);
    void queryServerInfo(pa_usec_t deadline);
    // Lists the server's sources (all of them, or the named one) into `sources_`.
    void querySources(const std::string* name, pa_usec_t deadline);
    void connectStream(const std::string& source, pa_usec_t deadline);
    // Whether a stream plays into the default sink.
    bool sinkIsPlaying(pa_usec_t deadline);
    void awaitFirstTiming(pa_usec_t deadline);
    // Until the stream holds sound, for a bounded time: a late one is no failure.
    void awaitFirstSound();
    // Waits on the loop for an operation the server was asked for; one that does not end by the
    // deadline is cancelled.
    enum class Operation { done, notMade, timedOut };
    Operation awaitOperation(pa_operation* made, pa_usec_t deadline);
    // Waits on the loop until `done()` or the deadline; true when done.
    template <class Done>
    bool waitUntil(Done done, pa_usec_t deadline);
    [[noreturn]] void throwStartFailure(const std::string& sentence);
    [[noreturn]] static void throwNoServer(const std::string& cause);

    // Audio read from the stream, with the stream byte its first frame had (when known).
    struct Chunk {
        std::vector<uint8_t> bytes;
        std::optional<int64_t> position;
    };
    void readAvailable();
    void releaseHeld();
    // Host time at which the first frame of `chunk` was captured.
    std::optional<int64_t> capturedAt(const Chunk& chunk);
    // Host time of the stream's byte `position`, from the last timing report (which must be valid).
    int64_t reportedTimeOf(int64_t position) const;
    // Places a chunk and joins it to the sound waiting to be handed over.
    void deliver(Chunk chunk);
    void handOver();
    void requestTiming();
    // Asks the server to hand the sound over in fragments of `fragment`.
    void requestFragment(pa_usec_t fragment);
    void reportFailure(std::exception_ptr error);
    void reportLostServer();
    void tearDown();

    static void contextStateChanged(pa_context* context, void* self);
    static void streamStateChanged(pa_stream* stream, void* self);
    static void streamReadable(pa_stream* stream, size_t bytes, void* self);
    static void timingArrived(pa_stream* stream, void* self);
    static void serverInfoArrived(pa_context* context, const pa_server_info* info, void* self);
    static void sourceInfoArrived(pa_context* context, const pa_source_info* info, int last, void* self);
    static void sinkInfoArrived(pa_context* context, const pa_sink_info* info, int last, void* self);
    static void operationFinished(pa_stream* stream, int success, void* self);
    static void deadlinePassed(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv, void* self);

    const Target target_;
    // "无法录制系统声音", or the same for the input, named once it is known.
    std::string failText_;
    std::mutex stopMutex_;  // one tear-down at a time
    MainloopPtr loop_;
    ContextPtr context_;
    StreamPtr stream_;
    SampleHandler onSamples_;
    FailureHandler onFailure_;
    int64_t soundStartsNs_ = 0;  // set by start()

    // Loop lock.
    bool delivering_ = false;  // handlers may be called
    bool timedOut_ = false;
    bool serverInfoArrived_ = false;
    std::string defaultSink_;
    std::string defaultSource_;
    struct SourceFacts {
        std::string name;
        std::string description;
        bool monitor = false;
    };
    std::vector<SourceFacts> sources_;
    bool sinkPlaying_ = false;
    // The server's last timing report.
    TimingReport timing_;
    bool timingRequested_ = false;
    // Chunks that start the flow of sound (the first ones, or the first after a pause) wait for
    // a timing report taken after they arrived: reports from before describe a device that was
    // still settling, or not running.
    std::vector<Chunk> held_;
    int64_t heldFrames_ = 0;
    int64_t flowStartedNs_ = 0;
    int64_t lastChunkNs_ = 0;
    // Paused: long fragments, placed by their count alone. Resumed: the next chunk starts a
    // flow on a clock of its own.
    bool paused_ = false;
    bool resumed_ = false;
    bool longFragmentsWhilePaused_ = false;  // the server changes them without a break
    AudioClock clock_;
    // Placed sound not handed over yet: chunks that follow each other exactly, joined, and the
    // host time of its first frame.
    std::shared_ptr<AudioBlock> pending_;
    int64_t pendingStartNs_ = 0;
};

}  // namespace tarvo::pulse
