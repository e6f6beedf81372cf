#pragma once

#include "encoding/MovieBackend.h"
#include "encoding/PauseTimeline.h"
#include "encoding/Quality.h"
#include "encoding/SoundIntake.h"
#include "platform/AssetWriter.h"
#include "platform/CaptureService.h"
#include "platform/SerialQueue.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tarvo {

// Turns the captured video and audio samples of one recording into one movie file. Every
// sample, finish and cancel runs on `queue()`; the writer starts the file's timeline at the
// first picture, counts the frames it had to drop and reports its first write failure once.
class MovieWriter : public StreamOutput {
public:
    struct Counts {
        int64_t frames = 0;
        int64_t dropped = 0;
    };
    // Exactly one of: the counts, or the failure (a CaptureFailure or the platform's error).
    using FinishResult = std::variant<Counts, std::exception_ptr>;
    using FinishHandler = std::function<void(FinishResult)>;
    using FailureHandler = std::function<void(std::exception_ptr)>;

    // When the file is created: at once, or by open() (the encoders are ready meanwhile, and
    // sound that arrives waits for the first picture as usual).
    enum class Opening { now, later };

    // Throws the platform's error or a CaptureFailure; on success the file is open for
    // writing (with Opening::later: nothing is on disk yet) and no session has started.
    // `sound` is the system sound (the capture stream's audio), `microphone` an input fed
    // through appendMicrophone(). One of them makes one sound track; both make the mix its
    // first track, and 剪辑母版 keeps each of them unmixed on a track of its own behind it.
    // `soundApplications`: whose sound the system sound is, as the user named them (none: all
    // of it); the system sound's own track is titled with them.
    MovieWriter(const std::filesystem::path& url, int width, int height, int fps, Quality quality, bool sound,
                const MovieBackend& backend, bool microphone = false, Opening opening = Opening::now,
                const std::vector<std::string>& soundApplications = {});
    // Made with Opening::later: creates the file, before any picture arrives. Throws the
    // platform's error; then nothing is on disk.
    void open();
    ~MovieWriter() override;

    SerialQueue& queue() { return *queue_; }

    // Set by the owner right after construction; called at most once, on `queue()`.
    void setOnFailure(FailureHandler handler) { onFailure_ = std::move(handler); }

    // The capture stream's callback, on `queue()`: only complete screen frames go on.
    void stream(Stream& stream, const SampleBuffer::Ptr& sample, StreamOutputType type) override;
    // Must run on `queue()`.
    void append(const SampleBuffer::Ptr& sample, StreamOutputType type);
    // The input's sound, placed by its capture time like the system sound. Must run on `queue()`.
    void appendMicrophone(const SampleBuffer::Ptr& sample);

    // Pauses at `at` (host time): nothing captured from then on goes into the file until
    // resume(). The picture before the pause keeps its frame; on a still screen it lasts until
    // `at`. Must run on `queue()`.
    void pause(MediaTime at);
    // The first picture captured at or after `at` continues the file where the pause began, and
    // the sound continues sample for sample. Must run on `queue()`.
    void resume(MediaTime at);

    // Ends the file at `at` (the last picture lasts until then; while paused, the file ends
    // where the pause began). `done` is called exactly once, from `queue()` or from the
    // platform writer's thread.
    void finish(MediaTime at, FinishHandler done);
    // Synchronously on `queue()`: abandons the file; later samples are ignored.
    void cancel();

    // Read on `queue()`.
    int64_t frames() const { return frames_; }
    int64_t dropped() const { return dropped_; }
    // Time zero of the file on the host clock: the first picture's capture time, once it has
    // arrived (less the paused time before it). From any thread.
    std::optional<MediaTime> sessionStart() const;
    // The length of the file at `now` (host time): it stands still while paused. 0 before the
    // first picture. From any thread.
    double recordedSeconds(const MediaTime& now) const;
    // With sound on, once no sound has arrived for `patience` up to `now` although pictures
    // have (a sound server that keeps its stream open but silent): the host time from which
    // the sound is missing, that is the end of the last that arrived, or the first picture
    // when none came. The file keeps its full-length sound track, silent from there. From any
    // thread.
    std::optional<MediaTime> soundMissingSince(const MediaTime& now, const MediaTime& patience) const;
    // The platform writer's: where the file is now, and whether a failed finish kept what was
    // written. From any thread.
    std::optional<std::filesystem::path> location() const { return writer_->location(); }
    bool keptWrittenMedia() const { return writer_->keptWrittenMedia(); }

private:
    // One sound track and the sound that waits for the first picture, or for room in it.
    struct SoundTrack {
        std::shared_ptr<AssetWriterInput> input;
        // Sound that came before the first picture, and sound queued behind it: the newest 2 s.
        std::deque<SampleBuffer::Ptr> held;
    };
    void appendAudio(SoundTrack& track, const SampleBuffer::Ptr& sample);
    SoundTrack& soundTrack(SoundIntake::Track track) { return soundTracks_[static_cast<std::size_t>(track)]; }
    // A screen sample moved to where it lands in the file; null when it falls in a pause.
    SampleBuffer::Ptr placed(const SampleBuffer::Ptr& sample);
    // The stretch after a resume began with what was captured at `from`.
    void stretchBegan(const MediaTime& from);
    // Copies of the last picture just before the pause, so that the encoder lets the real
    // pictures go and they reach the file while paused.
    void pushOutLastPictures(const MediaTime& pausedAt);
    // While paused: the file notes, now and then, that it has reached the pause.
    void notePaused(const SampleBuffer& sample);
    void publishTimeline();
    void appendVideo(const SampleBuffer::Ptr& sample, const MediaTime& pts);
    // Hands the held sound from the first picture's time on to the audio input, as far as it
    // has room.
    void passHeldSound(SoundTrack& track);
    std::shared_ptr<AssetWriterInput> addSoundTrack(const std::string& title);
    // Encodes the last picture again, a few times, when the screen has stood still for a while.
    void refreshStillPicture(const SampleBuffer& idle);
    // Tells the writer, now and then, how far a still recording has gone.
    void noteReached(const SampleBuffer& idle);
    void fail(const char* fallbackMessage);

    // How often the file notes how far a still or paused recording has gone.
    static constexpr MediaTime kReachedNote = MediaTime::make(1, 4);
    // Copies of the last picture beyond what the writer says it holds back, for pictures
    // reordered around the last.
    static constexpr int kSpareCopies = 2;

    const MediaTime frameInterval_;
    std::unique_ptr<SerialQueue> queue_;
    std::unique_ptr<AssetWriter> writer_;
    std::shared_ptr<AssetWriterInput> video_;
    const bool systemSound_;
    // In SoundIntake::Track order: the mix or the one source; with both sources in 剪辑母版,
    // each of them unmixed.
    std::array<SoundTrack, SoundIntake::kTracks> soundTracks_;

    std::optional<MediaTime> start_;
    std::atomic<int64_t> startNs_{kNoStart};  // start_ in host nanoseconds, for other threads
    static constexpr int64_t kNoStart = INT64_MIN;
    PauseTimeline timeline_;
    SoundIntake intake_;  // shares timeline_ with the pictures
    MediaTime lastCaptured_ = MediaTime::invalid();  // the newest picture's capture time
    MediaTime lastPausedNote_ = MediaTime::invalid();
    // For other threads: the paused time before the stretch under way, and, while paused,
    // where in the file the pause began (kNoStart when not paused); host nanoseconds.
    std::atomic<int64_t> pausedTimeNs_{0};
    std::atomic<int64_t> pausedAtNs_{kNoStart};
    SampleBuffer::Ptr lastVideo_;
    MediaTime lastPTS_ = MediaTime::invalid();
    bool finishing_ = false;
    int stillRefreshes_ = 0;  // since the last new picture
    MediaTime lastReached_ = MediaTime::invalid();
    // The newest sound's arrival, and where it ends, in host nanoseconds; kNoStart: none yet.
    std::atomic<int64_t> soundArrivedNs_{kNoStart};
    std::atomic<int64_t> soundEndsNs_{kNoStart};
    int64_t frames_ = 0;
    int64_t dropped_ = 0;
    std::exception_ptr appendError_;
    FailureHandler onFailure_;
};

}  // namespace tarvo
