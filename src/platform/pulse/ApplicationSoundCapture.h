#pragma once

#include "platform/AudioCapture.h"
#include "platform/pulse/ApplicationSoundMix.h"
#include "platform/pulse/PulseAudioCapture.h"
#include "platform/pulse/PulseHandles.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::pulse {

// Records the sound of chosen applications only. Each of their streams (a sink input) is
// recorded on its own, from the monitor of the output it plays into limited to that stream
// (a PulseAudioCapture each, placed on the host clock as the system sound is), and the streams
// are laid onto one continuous run of sound by their capture times (ApplicationSoundMix).
// The server's sink-input events say when a stream starts, ends or moves to another output;
// the capture follows them. Its own thread (the "capture's own thread" of the seam) follows
// the streams and hands the run out every few tens of milliseconds.
class ApplicationSoundCapture final : public AudioCapture {
public:
    // `applications` as the user named them (an application's name or binary, any case).
    explicit ApplicationSoundCapture(std::vector<std::string> applications);
    ~ApplicationSoundCapture() override;
    ApplicationSoundCapture(const ApplicationSoundCapture&) = delete;
    ApplicationSoundCapture& operator=(const ApplicationSoundCapture&) = delete;

    void start(SampleHandler onSamples, FailureHandler onFailure) override;
    void stop() override;
    MediaTime soundStartsAt() const override;
    void checkServer() override;
    bool heardChosenSound() const override;
    // Each followed stream's capture is paused alike, and the run goes out further behind now
    // while their sound comes late.
    void setPaused(bool paused) override;

    // The applications playing now, each once; without recording.
    std::vector<SoundApplication> listApplications();

private:
    // A stream playing now, and the output it plays into.
    struct PlayingStream {
        uint32_t sinkInput = 0;
        std::string sink;
        SoundApplication application;
    };
    struct FollowedStream {
        uint64_t key = 0;  // the stream's name in the mix: a new one for each recording of it
        std::string sink;
        std::unique_ptr<PulseAudioCapture> capture;
    };

    // Makes the loop and the context and waits until it is connected; throws the no-server error.
    void connect();
    void disconnect();
    // Every stream playing now, asked of the server (takes the loop's lock).
    std::vector<PlayingStream> playingNow();
    bool chosen(const SoundApplication& application) const;
    // Starts recording the chosen streams not recorded yet, and lets go of those that ended,
    // moved or are no longer playing. On the capture's own thread, or in start().
    void follow(const std::vector<PlayingStream>& playing);
    void run(std::stop_token stop);
    // Hands out the run of sound up to `untilNs`.
    void handOut(int64_t untilNs);  // on failure sets failed_ and reports it
    void stopFollowing();

    static void contextStateChanged(pa_context* context, void* self);
    static void sinkInputChanged(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
    static void sinkArrived(pa_context* context, const pa_sink_info* info, int last, void* self);
    static void sinkInputArrived(pa_context* context, const pa_sink_input_info* info, int last, void* self);

    const std::vector<std::string> applications_;
    MainloopPtr loop_;
    ContextPtr context_;
    SampleHandler onSamples_;
    FailureHandler onFailure_;
    int64_t originNs_ = 0;

    // Loop lock: what a listing collects.
    std::map<uint32_t, std::string> sinks_;
    std::vector<std::pair<uint32_t, PlayingStream>> listed_;  // with the index of its output
    bool listingDone_ = false;

    // The capture's own thread (and start/stop while it does not run).
    std::map<uint32_t, FollowedStream> followed_;
    bool followedPaused_ = false;  // what the followed streams were told
    uint64_t nextKey_ = 1;

    mutable std::mutex mutex_;  // guards what follows; never held while a stream capture starts or stops
    std::condition_variable_any wake_;
    std::optional<ApplicationSoundMix> mix_;
    std::set<uint64_t> ended_;  // streams whose recording ended by itself
    bool changed_ = false;      // the server said its streams changed
    bool serverLost_ = false;
    bool heardSound_ = false;
    bool failed_ = false;  // the recipient threw: nothing more is handed out
    bool paused_ = false;         // as setPaused() said last
    bool pauseChanged_ = false;   // and the followed streams do not know it yet
    int64_t resumedNs_ = 0;       // when it said resumed last
    std::jthread thread_;
};

}  // namespace tarvo::pulse
