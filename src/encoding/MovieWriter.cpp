#include "encoding/MovieWriter.h"

#include "platform/CaptureFailure.h"

#include <algorithm>
#include <utility>

namespace tarvo {

namespace {

// How long the repeated last picture lasts, and the least the last picture is held: one frame
// at the highest rate the recorder offers.
constexpr MediaTime kHoldDuration = MediaTime::make(1, 60);

// When the screen stands still, its last pictures are still inside the encoder, which gives a
// picture back only several pictures later: once the screen has stood still for a moment (a
// pause between keystrokes costs one copy), the last picture is encoded again every tenth of
// a second until as many copies have followed it as the writer holds back, and the last real
// pictures are in the file. From then on a still screen costs nothing; the file only notes how
// far the recording has gone, four times a second, so that a repair after a crash gives it its
// whole length.
constexpr MediaTime kStillBeforeRefresh = MediaTime::make(1, 4);
constexpr MediaTime kStillRefresh = MediaTime::make(1, 10);

// Sound kept while no picture has come yet. A picture is stamped with its capture time but
// arrives later than sound captured after it (a desktop's picture travels a few milliseconds;
// a still screen's first picture is copied only after a wait of a fraction of a second): that
// sound belongs to the file once the picture says where it starts. Older sound cannot. Handed
// over at once, it may not all fit into the audio input: the rest, and what comes behind it,
// waits for room.
constexpr MediaTime kHeldSoundKept = MediaTime::make(2, 1);

// The system sound's track, named after the applications whose sound it is, so that an editor
// sees whose sound it holds: 电脑声音（Firefox）.
std::string systemTrackTitle(const std::vector<std::string>& applications)
{
    std::string title = "电脑声音";
    if (applications.empty())
        return title;
    title += "（";
    for (std::size_t i = 0; i < applications.size(); ++i)
        title += (i ? "、" : "") + applications[i];
    return title + "）";
}

std::exception_ptr failure(const char* message) { return std::make_exception_ptr(CaptureFailure(message)); }

// The platform writer encodes behind its inputs' queues, so it can fail between two appends;
// its inputs then stay "not ready" for good. Counting that as drops would let a dead recording
// run on unnoticed, so it is reported like a failed append.
bool hasFailed(const AssetWriter& writer) { return writer.status() == AssetWriter::Status::failed; }

}  // namespace

MovieWriter::MovieWriter(const std::filesystem::path& url, int width, int height, int fps, Quality quality,
                         bool sound, const MovieBackend& backend, bool microphone, Opening opening,
                         const std::vector<std::string>& soundApplications)
    : frameInterval_(MediaTime::make(1, std::max(fps, 1))),
      queue_(std::make_unique<SerialQueue>("tarvo.movie-writer")),
      systemSound_(sound),
      intake_(timeline_,
              SoundIntake::Routing{sound, microphone, sound && microphone && quality.keepsSourcesApart()},
              SoundIntake::Output{
                  [this](SoundIntake::Track track, const SampleBuffer::Ptr& placed) {
                      appendAudio(soundTrack(track), placed);
                  },
                  [this] { publishTimeline(); }},
              backend.makeResampler)
{
    // The platform's own error passes through unchanged.
    writer_ = backend.makeWriter(url, quality.fileType());

    const OutputSettings videoSettings = quality.videoSettings(width, height, fps);
    if (!writer_->canApply(videoSettings, MediaType::video))
        throw CaptureFailure("当前设备不支持这组编码参数，请切换画质或降低帧率。");

    video_ = writer_->makeInput(MediaType::video, videoSettings);
    video_->setExpectsMediaDataInRealTime(true);
    if (!writer_->canAdd(*video_))
        throw CaptureFailure("无法创建视频轨道。");
    writer_->add(video_);
    if (sound || microphone)
        soundTrack(SoundIntake::Track::main).input = addSoundTrack({});
    // Players play the first sound track, the mix; an editor balances the two behind it.
    if (sound && microphone && quality.keepsSourcesApart()) {
        soundTrack(SoundIntake::Track::system).input = addSoundTrack(systemTrackTitle(soundApplications));
        soundTrack(SoundIntake::Track::microphone).input = addSoundTrack("麦克风");
    }

    writer_->setShouldOptimizeForNetworkUse(quality.optimizesForNetworkUse());
    if (opening == Opening::now)
        open();
}

void MovieWriter::open()
{
    if (!writer_->startWriting()) {
        if (auto error = writer_->error())
            std::rethrow_exception(error);
        throw CaptureFailure("无法写入录屏文件。");
    }
}

std::shared_ptr<AssetWriterInput> MovieWriter::addSoundTrack(const std::string& title)
{
    auto input = writer_->makeInput(MediaType::audio, Quality::audioSettings());
    input->setExpectsMediaDataInRealTime(true);
    if (!title.empty())
        input->setTitle(title);
    if (!writer_->canAdd(*input))
        throw CaptureFailure("无法创建声音轨道。");
    writer_->add(input);
    return input;
}

MovieWriter::~MovieWriter()
{
    // Blocks still queued (samples, a finish) use every other member: let them run first.
    queue_.reset();
}

void MovieWriter::stream(Stream&, const SampleBuffer::Ptr& sample, StreamOutputType type)
{
    if (type == StreamOutputType::screen) {
        // Pictures the capture could not take while the pipeline was busy are missing from the
        // file as much as those turned away here.
        if (sample && !finishing_)
            dropped_ += skippedFramesOf(*sample);
        // Only complete frames carry a new picture; idle and blank ones repeat or hide the last.
        const auto status = sample ? frameStatusOf(*sample) : std::nullopt;
        if (status == static_cast<int64_t>(FrameStatus::idle) && sample && sample->presentationTime().isNumeric()) {
            if (const auto idle = placed(sample)) {
                refreshStillPicture(*idle);
                noteReached(*idle);
                intake_.pictureArrived();
            } else {
                notePaused(*sample);
            }
        }
        if (status != static_cast<int64_t>(FrameStatus::complete))
            return;
    } else if (sample && sample->isValid() && sample->presentationTime().isNumeric()) {
        const MediaTime end = sample->duration().isNumeric() ? sample->presentationTime() + sample->duration()
                                                             : sample->presentationTime();
        soundEndsNs_.store(end.converted(kHostTimescale).value);
        soundArrivedNs_.store(hostTimeNow().converted(kHostTimescale).value);
    }
    append(sample, type);
}

void MovieWriter::append(const SampleBuffer::Ptr& sample, StreamOutputType type)
{
    if (finishing_)
        return;
    if (!sample || !sample->isValid() || !sample->dataIsReady())
        return;
    if (appendError_)
        return;
    const MediaTime pts = sample->presentationTime();
    // A sample without a real time cannot be placed on the timeline, and as the first picture
    // it would start the session nowhere.
    if (!pts.isNumeric())
        return;

    switch (type) {
    case StreamOutputType::audio:
        intake_.add(SoundIntake::Source::system, sample);
        return;
    case StreamOutputType::screen: {
        const auto picture = placed(sample);
        if (!picture) {
            notePaused(*sample);
            return;
        }
        const bool first = !start_;
        lastCaptured_ = pts;
        appendVideo(picture, picture->presentationTime());
        if (first && start_)
            for (auto& track : soundTracks_)
                passHeldSound(track);
        intake_.pictureArrived();
        return;
    }
    }
}

void MovieWriter::appendMicrophone(const SampleBuffer::Ptr& sample)
{
    if (finishing_ || appendError_ || !soundTrack(SoundIntake::Track::main).input || !sample || !sample->isValid()
        || !sample->presentationTime().isNumeric())
        return;
    intake_.add(SoundIntake::Source::microphone, sample);
}

void MovieWriter::appendAudio(SoundTrack& track, const SampleBuffer::Ptr& sample)
{
    const auto& audio = track.input;
    if (!audio)
        return;
    auto& held = track.held;
    // Behind sound that came before the first picture and still waits for room in the input.
    if (!start_ || !held.empty()) {
        held.push_back(sample);
        const MediaTime newest = sample->audioEndTime();
        while (newest - held.front()->audioEndTime() > kHeldSoundKept)
            held.pop_front();
        if (start_)
            passHeldSound(track);
        return;
    }
    // No sound before the first picture: the file's timeline starts there. A run that begins
    // before it and ends after it goes on, and the audio input keeps only its part from there.
    if (!(sample->audioEndTime() > *start_))
        return;
    if (!audio->isReadyForMoreMediaData()) {
        if (hasFailed(*writer_))
            fail("声音写入失败。");
        return;
    }
    if (!audio->append(sample))
        fail("声音写入失败。");
}

void MovieWriter::passHeldSound(SoundTrack& track)
{
    if (!track.input)
        return;
    while (!track.held.empty() && !appendError_) {
        const auto& sample = track.held.front();
        if (sample->audioEndTime() > *start_) {
            if (!track.input->isReadyForMoreMediaData()) {
                if (hasFailed(*writer_))
                    fail("声音写入失败。");
                return;  // the rest when the input has room again
            }
            if (!track.input->append(sample))
                fail("声音写入失败。");
        }
        track.held.pop_front();
    }
}

void MovieWriter::appendVideo(const SampleBuffer::Ptr& sample, const MediaTime& pts)
{
    if (!sample->imageBuffer())
        return;
    if (!start_) {
        // Time zero of the file is the first picture even if the busy encoder turns it away.
        start_ = pts;
        startNs_.store(pts.converted(kHostTimescale).value);
        writer_->startSession(pts);
    }
    if (lastPTS_.isValid() && !(pts > lastPTS_))
        return;
    if (!video_->isReadyForMoreMediaData()) {
        if (hasFailed(*writer_)) {
            fail("视频写入失败，请检查磁盘空间。");
            return;
        }
        ++dropped_;
        return;
    }
    if (!video_->append(sample)) {
        fail("视频写入失败，请检查磁盘空间。");
        return;
    }
    ++frames_;
    lastVideo_ = sample;
    lastPTS_ = pts;
    stillRefreshes_ = 0;
}

void MovieWriter::refreshStillPicture(const SampleBuffer& idle)
{
    if (finishing_ || appendError_ || !lastVideo_ || !idle.isValid())
        return;
    if (stillRefreshes_ >= video_->samplesHeldBack() + kSpareCopies)
        return;
    const MediaTime pts = idle.presentationTime();
    if (!pts.isNumeric() || !lastPTS_.isValid() ||
        pts - lastPTS_ < (stillRefreshes_ == 0 ? kStillBeforeRefresh : kStillRefresh))
        return;
    // The same picture again: it shows nothing new, so it is neither counted nor a drop when
    // the encoder is busy.
    if (!video_->isReadyForMoreMediaData())
        return;
    const auto again = lastVideo_->copyWithNewTiming(SampleTiming{MediaTime::invalid(), pts, MediaTime::invalid()});
    if (again && video_->append(again)) {
        lastPTS_ = pts;
        ++stillRefreshes_;
    }
}

void MovieWriter::noteReached(const SampleBuffer& idle)
{
    if (finishing_ || appendError_ || !start_ || !idle.isValid())
        return;
    const MediaTime pts = idle.presentationTime();
    if (!pts.isNumeric() || (lastReached_.isValid() && pts - lastReached_ < kReachedNote))
        return;
    lastReached_ = pts;
    writer_->markSessionReached(pts);
}

std::optional<MediaTime> MovieWriter::sessionStart() const
{
    const int64_t ns = startNs_.load();
    if (ns == kNoStart)
        return std::nullopt;
    return MediaTime::make(ns, kHostTimescale);
}

std::optional<MediaTime> MovieWriter::soundMissingSince(const MediaTime& now, const MediaTime& patience) const
{
    const int64_t startNs = startNs_.load();
    if (!systemSound_ || startNs == kNoStart)
        return std::nullopt;
    const int64_t arrivedNs = soundArrivedNs_.load();
    const int64_t endsNs = soundEndsNs_.load();
    // Sound from before the first picture is not in the file: the wait counts from there.
    const int64_t heardNs = arrivedNs == kNoStart ? startNs : std::max(arrivedNs, startNs);
    if (now.converted(kHostTimescale).value - heardNs < patience.converted(kHostTimescale).value)
        return std::nullopt;
    return MediaTime::make(endsNs == kNoStart ? startNs : std::max(endsNs, startNs), kHostTimescale);
}

void MovieWriter::fail(const char* fallbackMessage)
{
    appendError_ = writer_->error();
    if (!appendError_)
        appendError_ = failure(fallbackMessage);
    if (onFailure_)
        onFailure_(appendError_);
}

void MovieWriter::finish(MediaTime at, FinishHandler done)
{
    queue_->async([this, at, done = std::move(done)]() mutable {
        if (finishing_) {
            done(failure("正在保存文件。"));
            return;
        }
        // Stopped while paused: the sound before the pause that waited for a resume goes in.
        intake_.releasePausedSound();
        finishing_ = true;

        if (!start_ || frames_ < 1) {
            writer_->cancelWriting();
            // When the very first picture failed to write, that failure is the cause, not a
            // missing permission.
            done(appendError_ ? appendError_ : failure("没有收到屏幕画面，请检查录屏权限后再试。"));
            return;
        }

        // A stop time that is no number (none, or infinite) cannot end a file: hold the last
        // picture for its minimum instead.
        // Stopped while paused, the file ends where the pause began: its last picture already
        // has its whole frame there.
        const MediaTime held = lastPTS_ + kHoldDuration;
        const MediaTime end = timeline_.isPaused() ? timeline_.recordedAt(MediaTime::infinity())
            : at.isNumeric()                       ? max(timeline_.recordedAt(at), held)
                                                   : held;
        if (lastVideo_ && video_->isReadyForMoreMediaData()) {
            // The last picture again at the end time, so players show it until the stop.
            const auto hold = lastVideo_->copyWithNewTiming(SampleTiming{kHoldDuration, end, MediaTime::invalid()});
            // The first failure is the one the owner was told about; keep it.
            if (hold && !video_->append(hold) && !appendError_)
                appendError_ = writer_->error();
        }
        writer_->endSession(max(*start_, end));

        if (!appendError_)
            intake_.finish();
        video_->markAsFinished();
        // Pictures the input took and then let go of are in the file no more than those turned away.
        const int64_t letGo = video_->samplesLetGo();
        for (auto& track : soundTracks_)
            if (track.input)
                track.input->markAsFinished();
        lastVideo_.reset();

        // The report arrives on the platform writer's thread, possibly while this object is being
        // destroyed (the writer waits for it), so it reads only the writer and frozen copies:
        // `finishing_` is set, nothing on the queue changes these any more.
        writer_->finishWriting([writer = writer_.get(), appendError = appendError_,
                                counts = Counts{frames_ - letGo, dropped_ + letGo}, done = std::move(done)] {
            if (appendError) {
                done(appendError);
            } else if (auto error = writer->error()) {
                done(error);
            } else if (writer->status() == AssetWriter::Status::completed) {
                done(counts);
            } else {
                done(failure("录屏未能完整保存。"));
            }
        });
    });
}

void MovieWriter::cancel()
{
    queue_->sync([this] {
        // Once a finish owns the file, abandoning it would throw away a recording being saved.
        if (finishing_)
            return;
        finishing_ = true;
        writer_->cancelWriting();
    });
}

// Pausing and resuming: which pictures a paused recording keeps, and where they land. The sound
// follows the same timeline through the intake.

SampleBuffer::Ptr MovieWriter::placed(const SampleBuffer::Ptr& sample)
{
    const MediaTime captured = sample->presentationTime();
    const bool awaited = timeline_.resumedAt().has_value();
    const auto at = timeline_.placePicture(captured);
    if (awaited && !timeline_.resumedAt())
        stretchBegan(captured);
    if (!at)
        return nullptr;
    if (*at == captured)
        return sample;
    return sample->copyWithNewTiming(SampleTiming{sample->duration(), *at, MediaTime::invalid()});
}

void MovieWriter::stretchBegan(const MediaTime& from)
{
    publishTimeline();
    intake_.stretchBegan(from);
}

void MovieWriter::pause(MediaTime at)
{
    if (finishing_ || timeline_.isPaused() || !at.isNumeric())
        return;
    // The picture before the pause keeps its whole frame, so that the one after the resume
    // follows it by one frame; on a still screen it lasts until the pause.
    if (lastCaptured_.isValid())
        at = max(at, lastCaptured_ + frameInterval_);
    timeline_.pause(at);
    publishTimeline();
    intake_.paused();
    if (!start_ || appendError_)
        return;
    const MediaTime pausedAt = timeline_.recordedAt(at);
    pushOutLastPictures(pausedAt);
    lastPausedNote_ = hostTimeNow();
    writer_->markSessionReached(pausedAt);
}

void MovieWriter::resume(MediaTime at)
{
    if (finishing_ || !at.isNumeric())
        return;
    timeline_.resume(at);
    intake_.resumed();
}

void MovieWriter::pushOutLastPictures(const MediaTime& pausedAt)
{
    if (!lastVideo_ || !lastPTS_.isValid() || !(pausedAt > lastPTS_))
        return;
    const int copies = video_->samplesHeldBack() + kSpareCopies;
    const MediaTime step = MediaTime::make((pausedAt - lastPTS_).converted(kHostTimescale).value / (copies + 1),
                                           kHostTimescale);
    for (int i = 0; i < copies && video_->isReadyForMoreMediaData(); ++i) {
        const MediaTime pts = lastPTS_ + step;
        const auto again = lastVideo_->copyWithNewTiming(SampleTiming{MediaTime::invalid(), pts, MediaTime::invalid()});
        if (!again || !video_->append(again))
            return;
        lastPTS_ = pts;
    }
}

void MovieWriter::notePaused(const SampleBuffer& sample)
{
    if (finishing_ || appendError_ || !start_ || !timeline_.isPaused())
        return;
    // By the capture clock: the file's time stands still.
    const MediaTime now = sample.presentationTime();
    if (lastPausedNote_.isValid() && now - lastPausedNote_ < kReachedNote)
        return;
    lastPausedNote_ = now;
    writer_->markSessionReached(timeline_.recordedAt(now));
}

void MovieWriter::publishTimeline()
{
    pausedTimeNs_.store(timeline_.pausedTime().converted(kHostTimescale).value);
    pausedAtNs_.store(timeline_.isPaused() ? timeline_.recordedAt(MediaTime::infinity()).converted(kHostTimescale).value
                                           : kNoStart);
}

double MovieWriter::recordedSeconds(const MediaTime& now) const
{
    const int64_t startNs = startNs_.load();
    if (startNs == kNoStart)
        return 0;
    const int64_t pausedAtNs = pausedAtNs_.load();
    const int64_t recordedNs = pausedAtNs != kNoStart
        ? pausedAtNs
        : now.converted(kHostTimescale).value - pausedTimeNs_.load();
    return std::max<double>(0, static_cast<double>(recordedNs - startNs) / 1e9);
}

}  // namespace tarvo
