// The movie writer over the product's FFmpeg writer, writing real files that are read back.
#include "encoding/Finishing.h"
#include "support/MovieFile.h"
#include "support/ProductBackends.h"
#include "support/Samples.h"
#include "support/WatchedAssetWriter.h"
#include "platform/ffmpeg/FFmpegServices.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace tarvo::test {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 36;

// The same grid as the 30 fps that makeWriter passes on: frame 29 is at 29/30 s.
MediaTime frameTime(int64_t frame) { return MediaTime::make(frame, 30); }

// Gives each test a temporary folder of its own and writers that encode for real. The inputs are
// wrapped so that a test can wait for the encoder instead of losing pictures to a busy input.
class MovieWriterFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tarvo-writer-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable string, and the folder's name
        // can be taken from it only afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        // Errors from the cleanup go into `ignored`, so a folder that is already gone or cannot be
        // removed does not throw out of TearDown.
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(folder, ignored);
    }

    fs::path fileFor(Quality quality) const
    {
        // The name has non-ASCII characters, so each file written here also tests that such a path
        // survives the way to FFmpeg and back. It depends on the quality alone: tests that make
        // several writers of one quality remove the file between rounds.
        return folder / ("Tarvo录屏_test." + std::string(quality.fileExtension()));
    }

    std::unique_ptr<MovieWriter> makeWriter(Quality quality, bool sound, int width = kWidth, int height = kHeight)
    {
        // Each writer gets a new watch, and append() waits on the latest one. A test must
        // therefore be done feeding one writer before it makes the next.
        inputs = std::make_shared<WatchedInputs>();
        return std::make_unique<MovieWriter>(fileFor(quality), width, height, 30, quality, sound,
                                             movieBackendWith(watchedWriterFactory(ffmpeg::makeAssetWriter, inputs)));
    }

    // Fed as fast as the encoder takes it: a test that counts frames must not meet a busy input.
    void append(MovieWriter& writer, const SampleBuffer::Ptr& sample, StreamOutputType type)
    {
        // The wait comes before the queue is entered, so the queue stays free while the encoder
        // catches up.
        inputs->waitUntilReady(type == StreamOutputType::screen ? MediaType::video : MediaType::audio);
        writer.queue().sync([&] { writer.append(sample, type); });
    }

    // Frame i is dark grey, except frame `bright`, which is white.
    void appendFrames(MovieWriter& writer, int count, int bright = -1, int width = kWidth, int height = kHeight)
    {
        // Two buffers serve all the frames. With the default `bright` of -1 no index matches and
        // the pictures are all dark.
        const auto dark = solidPicture(width, height, 40, 40, 40);
        const auto white = solidPicture(width, height, 255, 255, 255);
        for (int i = 0; i < count; ++i)
            append(writer, screenSample(frameTime(i), i == bright ? white : dark), StreamOutputType::screen);
    }

    fs::path folder;
    std::shared_ptr<WatchedInputs> inputs;
    NullStream stream;
};

// The last picture is captured at 29/30 s but the stop comes at 2 s, so the movie must hold that
// picture for the rest of the time rather than end at about one second.
TEST_F(MovieWriterFile, ThirtyFramesStoppedAtTwoSecondsMakeATwoSecondMovie)
{
    for (Quality::Case preset : Quality::allCases) {
        const Quality quality(preset);
        SCOPED_TRACE(std::string(quality.rawValue()));
        auto writer = makeWriter(quality, false);
        appendFrames(*writer, 30, 29);
        const auto counts = countsOf(finishAndWait(*writer, MediaTime::make(2, 1)));
        EXPECT_EQ(counts.frames, 30);
        EXPECT_EQ(counts.dropped, 0);
        // The writer is destroyed before the file is opened, so the checks see what it leaves on
        // disk.
        writer.reset();

        const MovieFacts file = readMovie(fileFor(quality));
        EXPECT_NEAR(file.durationSeconds, 2.0, 0.001);
        EXPECT_EQ(file.videoTracks, 1u);
        EXPECT_EQ(file.audioTracks, 0u);
        // The editing master repeats the last picture in every frame slot up to the stop.
        EXPECT_EQ(file.videoFrames, quality == Quality::editing ? 60 : 30);
        ASSERT_TRUE(file.lastPicture);
        EXPECT_EQ(file.lastPicture->width(), kWidth);
        EXPECT_EQ(file.lastPicture->height(), kHeight);
        // Pixels take four bytes, so this is the green byte at column 32 of row 18. White is 255
        // and the other frames are 40: a limit of 230 allows for coding loss and still tells them
        // apart.
        EXPECT_GT(file.lastPicture->row(kHeight / 2)[4 * (kWidth / 2) + 1], 230) << "the last picture is frame 29";
    }
}

// The green byte at the centre of every picture of the file, in order.
std::vector<int> centreLevels(const fs::path& file)
{
    // The test pictures are grey, so one colour byte gives the level.
    std::vector<int> levels;
    forEachPicture(file, [&](double, const PixelBuffer& picture) {
        levels.push_back(picture.row(picture.height() / 2)[4 * (picture.width() / 2) + 1]);
    });
    return levels;
}

// Checks the slots twice: first the packet times, which must form an exact grid, then the decoded
// pictures, which must be the right ones for their slots.
TEST_F(MovieWriterFile, TheEditingMasterHoldsOnePictureInEveryFrameSlot)
{
    struct Picture {
        double slot;  // capture time in frame times (1/30 s) after the first picture
        int level;    // grey level
    };
    struct Case {
        const char* name;
        std::vector<Picture> pictures;
        double stopSlot;
        std::vector<int> slotLevels;  // the picture every slot of the file shows
    };
    // A picture goes to the nearest slot, and the later one wins a shared slot. In the second case
    // 2.45 goes to slot 2, while 2.6 and 3.4 both go to slot 3, where 180 replaces 140. Slots 4 to
    // 6 repeat 180 until 220 arrives at 7. The picture at 8.6 would round to 9, which is the stop,
    // so it is shown in slot 8, the last one.
    const std::vector<Case> cases = {
        {"a screen that never changes", {{0, 40}}, 90, std::vector<int>(90, 40)},
        {"capture times off the grid, two on one slot, slots without a picture, a picture just before the stop",
         {{0, 20}, {1.3, 60}, {2.45, 100}, {2.6, 140}, {3.4, 180}, {7, 220}, {8.6, 250}},
         9,
         {20, 60, 100, 180, 180, 180, 180, 220, 250}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = makeWriter(Quality::editing, false);
        for (const Picture& p : c.pictures) {
            // Thousandths of a slot in units of 1/30000 s: slot 1.3 becomes 1300/30000 s. Rounding
            // matters because a product such as 2.45 * 1000 need not be exact in floating point.
            const auto at = MediaTime::make(std::llround(p.slot * 1000), 30000);
            append(*writer, screenSample(at, solidPicture(kWidth, kHeight, p.level, p.level, p.level)),
                   StreamOutputType::screen);
        }
        const auto counts = countsOf(finishAndWait(*writer, MediaTime::make(std::llround(c.stopSlot * 1000), 30000)));
        // The count is of pictures taken in, not of slots written: 7 for the 9 slots of the second
        // case, and 1 for the 90 slots of the first.
        EXPECT_EQ(counts.frames, static_cast<int64_t>(c.pictures.size()));
        writer.reset();

        const fs::path file = fileFor(Quality::editing);
        const ProbedPackets probed = probeVideoPackets(file);
        ASSERT_EQ(probed.packets.size(), c.slotLevels.size());
        // The first packet's duration, in the track's own time units, is the measure for the rest.
        // It must be above zero, or packets that all sat at time 0 would pass the grid check
        // below.
        const int64_t slot = probed.packets.front().duration;
        ASSERT_GT(slot, 0);
        EXPECT_NEAR(probed.seconds(slot), 1.0 / 30, 1e-9);
        for (std::size_t i = 0; i < probed.packets.size(); ++i) {
            EXPECT_EQ(probed.packets[i].pts, static_cast<int64_t>(i) * slot) << "packet " << i;
            EXPECT_EQ(probed.packets[i].duration, slot) << "packet " << i;
        }
        // The time-to-sample table stores runs of equal durations, so a single entry means that
        // the container itself records a constant frame rate.
        EXPECT_EQ(probed.timeToSampleEntries, 1);
        EXPECT_NEAR(probed.containerSeconds, c.stopSlot / 30, 0.001);
        EXPECT_TRUE(decodesCleanly(file));

        const std::vector<int> levels = centreLevels(file);
        // Stops the test on a wrong count, since the loop below indexes both lists together.
        ASSERT_EQ(levels.size(), c.slotLevels.size());
        // The levels within a case differ by at least 30, so a tolerance of 6 absorbs coding loss
        // without letting a neighbour's picture pass.
        for (std::size_t i = 0; i < levels.size(); ++i)
            EXPECT_NEAR(levels[i], c.slotLevels[i], 6) << "slot " << i;
        fs::remove(file);
    }
}

TEST_F(MovieWriterFile, AnEarlyStopStillHoldsTheLastFrameForAMoment)
{
    auto writer = makeWriter(Quality::compatible, false);
    appendFrames(*writer, 10);
    // The stop at 0.1 s lies before frame 9, captured at 0.3 s. Frames already taken are not cut
    // away; the file ends half a frame time after the last one, at 0.3 + 1/60 s, so that frame is
    // still seen.
    EXPECT_EQ(countsOf(finishAndWait(*writer, MediaTime::make(1, 10))).frames, 10);
    writer.reset();

    const MovieFacts file = readMovie(fileFor(Quality::compatible));
    EXPECT_NEAR(file.durationSeconds, 9.0 / 30 + 1.0 / 60, 0.001);
    EXPECT_EQ(file.videoFrames, 10);
}

TEST_F(MovieWriterFile, OnlyCompleteFramesReachTheFile)
{
    const auto picture = solidPicture(kWidth, kHeight, 40, 40, 40);
    // Takes raw attachments so that a status can be given with the wrong type, which
    // screenSample's FrameStatus argument cannot express.
    const auto withStatus = [&](int64_t frame, std::vector<Attachments> attachments) {
        return SampleBuffer::makeVideo(picture, SampleTiming{MediaTime::invalid(), frameTime(frame), MediaTime::invalid()},
                                       std::move(attachments));
    };
    // Frames 0, 6 and 8 are the complete ones. A missing status does not count as complete, nor
    // does a zero stored as text or as a floating-point number.
    const std::vector<SampleBuffer::Ptr> delivered = {
        screenSample(frameTime(0), picture, FrameStatus::complete),
        screenSample(frameTime(1), picture, FrameStatus::idle),
        screenSample(frameTime(2), picture, FrameStatus::blank),
        screenSample(frameTime(3), picture, std::nullopt),
        withStatus(4, {{{kFrameStatusKey, std::string("0")}}}),
        withStatus(5, {{{kFrameStatusKey, 0.0}}}),
        screenSample(frameTime(6), picture, FrameStatus::complete),
        screenSample(frameTime(7), picture, FrameStatus::suspended),
        screenSample(frameTime(8), picture, FrameStatus::complete),
    };
    auto writer = makeWriter(Quality::compatible, false);
    for (const auto& sample : delivered) {
        inputs->waitUntilReady(MediaType::video);
        // Goes through the stream callback, because the frame status is checked there and append()
        // would skip that check.
        writer->queue().sync([&] { writer->stream(stream, sample, StreamOutputType::screen); });
    }
    const auto counts = countsOf(finishAndWait(*writer, MediaTime::make(1, 1)));
    EXPECT_EQ(counts.frames, 3);
    // Frames turned away for their status are not pictures the recording lost, so they must not
    // appear as drops.
    EXPECT_EQ(counts.dropped, 0);
    writer.reset();
    EXPECT_EQ(readMovie(fileFor(Quality::compatible)).videoFrames, 3);
}

// Sound captured from the first picture on often arrives before that picture (a picture takes
// longer to reach the writer; a still screen's first one is copied only after a wait): it is
// in the file from the picture's time on, and what was captured before that time is not.
TEST_F(MovieWriterFile, SoundStartsWithThePicture)
{
    constexpr int64_t kChunk = 1200;   // 25 ms at 48 kHz
    constexpr int64_t kStart = 48000;  // the first picture's time, 1 s, in samples
    // 14880 samples are 0.31 s, which leaves a clear silence between the picture and the returning
    // tone.
    constexpr int64_t kToneAgain = kStart + 14880;
    // How far before the picture the chunk that spans its time begins: the part before it is
    // left out, also when it is shorter than the jitter a running track lets pass.
    struct Case {
        const char* name;
        // In samples of 48 kHz: 720 are 15 ms and 384 are 8 ms.
        int64_t lead;
    };
    for (const Case& c : {Case{"15 ms", 720}, Case{"8 ms", 384}, Case{"a sample", 1}, Case{"none", 0}}) {
        SCOPED_TRACE(c.name);
        auto writer = makeWriter(Quality::compatible, true);
        // From about 0.5 s, chunks not aligned with the picture: a tone wholly before the
        // picture, silence around it, the tone again from the first chunk 1.31 s on or later.
        const auto chunkAt = [](int64_t at) {
            // The chunk that spans the picture's time is silent, so a loud start of the file can
            // only come from sound wholly before the picture.
            const bool tone = at + kChunk <= kStart || at >= kToneAgain;
            return audioSample(MediaTime::make(at, 48000), kChunk, !tone);
        };
        // Places a chunk border exactly `lead` samples before the picture, 19 chunks on. For a
        // lead of 720 the first chunk starts at sample 24480, or 0.51 s, and the twentieth at
        // 47280, spanning the picture at 48000.
        int64_t audioAt = kStart - c.lead - 19 * kChunk;
        // Rounds up to the first chunk border at or after kToneAgain. A lead of 720 gives 47280 +
        // 13 * 1200 = 62880, so the tone returns 0.31 s into the file; a lead of 0 gives 63600, or
        // 0.325 s.
        const int64_t firstToneAgain = kStart - c.lead + (kToneAgain - kStart + c.lead + kChunk - 1) / kChunk * kChunk;
        // Sound up to 1.5 s is handed over before the first picture, so the writer has to keep
        // about half a second that belongs in the file.
        for (; audioAt < kStart + 24000; audioAt += kChunk)
            append(*writer, chunkAt(audioAt), StreamOutputType::audio);
        const auto picture = solidPicture(kWidth, kHeight, 40, 40, 40);
        for (int i = 0; i < 30; ++i) {
            append(*writer, screenSample(MediaTime::make(1, 1) + frameTime(i), picture), StreamOutputType::screen);
            // 1600 samples last one frame time. The sound sent ahead covers the first 15 pictures,
            // so this loop adds nothing until picture 15.
            for (; audioAt < kStart + (i + 1) * 1600; audioAt += kChunk)
                append(*writer, chunkAt(audioAt), StreamOutputType::audio);
        }
        EXPECT_EQ(countsOf(finishAndWait(*writer, MediaTime::make(2, 1))).frames, 30);
        writer.reset();

        const MovieFacts file = readMovie(fileFor(Quality::compatible));
        EXPECT_EQ(file.audioTracks, 1u);
        EXPECT_GT(file.audioFrames, 46000);
        EXPECT_NEAR(file.firstLoudSeconds, static_cast<double>(firstToneAgain - kStart) / 48000, 0.001)
            << "the tone before the picture, sound lost at its start, or the track shifted";
        // The stop at 2 s is a capture time; the file starts with the picture at 1 s and so lasts
        // 1 s.
        EXPECT_NEAR(file.durationSeconds, 1.0, 0.01);
        fs::remove(fileFor(Quality::compatible));
    }
}

// With sound on, the file has a sound track as long as its picture, whatever arrived: a sound
// server that starts late, stops early or never delivers leaves silence, not a missing track.
TEST_F(MovieWriterFile, SoundOnAlwaysGivesASoundTrackAsLongAsThePicture)
{
    struct Case {
        const char* name;
        int64_t soundFrom;  // in samples of 48 kHz from the first picture; soundTo == soundFrom: none
        int64_t soundTo;
    };
    const Case cases[] = {
        {"no sound at all", 0, 0},
        {"sound only at first", 0, 9600},
        {"sound starting late", 36000, 48000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto writer = makeWriter(Quality::compatible, true);
        const auto picture = solidPicture(kWidth, kHeight, 40, 40, 40);
        for (int i = 0; i < 30; ++i) {
            append(*writer, screenSample(frameTime(i), picture), StreamOutputType::screen);
            // Sends the part of the case's sound that falls within picture i's frame time, in
            // pieces of 10 ms. Sound from sample 36000 on first appears with picture 22, since
            // 36000 / 1600 is 22.5.
            for (int64_t at = std::max<int64_t>(c.soundFrom, i * 1600); at < std::min<int64_t>(c.soundTo, (i + 1) * 1600);
                 at += 480)
                append(*writer, audioSample(MediaTime::make(at, 48000), 480), StreamOutputType::audio);
        }
        // The stop at 1.2 s comes after the latest sound, which ends at about 1 s, so each case
        // needs silence at its end.
        EXPECT_EQ(countsOf(finishAndWait(*writer, MediaTime::make(6, 5))).frames, 30);
        writer.reset();

        const MovieFacts file = readMovie(fileFor(Quality::compatible));
        EXPECT_NEAR(file.durationSeconds, 1.2, 0.01);
        ASSERT_EQ(file.audioTracks, 1u);
        // 1.2 s are 57600 samples. The count covers silence as well, so a track holding just the
        // 9600 samples that arrived would fail.
        EXPECT_NEAR(static_cast<double>(file.audioFrames), 1.2 * 48000, 2048) << "within the encoder's two frames of priming and padding";
        if (c.soundTo > c.soundFrom) {
            EXPECT_GT(file.loudestAudio, 0.1f) << "the sound that came is there";
        }
    }
}

TEST_F(MovieWriterFile, SoundOffMakesNoAudioTrack)
{
    auto writer = makeWriter(Quality::clear, false);
    appendFrames(*writer, 3);
    // The sound comes after the first picture, so it is refused because sound is off and not
    // because of its time.
    append(*writer, audioSample(frameTime(1), 4800), StreamOutputType::audio);
    EXPECT_EQ(countsOf(finishAndWait(*writer, frameTime(3))).frames, 3);
    writer.reset();

    const MovieFacts file = readMovie(fileFor(Quality::clear));
    EXPECT_EQ(file.videoTracks, 1u);
    EXPECT_EQ(file.audioTracks, 0u);
}

TEST_F(MovieWriterFile, WithoutAPictureNothingIsLeftBehind)
{
    auto writer = makeWriter(Quality::editing, true);
    // Sound alone does not start the timeline, so finishing has no picture to end on and must
    // fail, with the exact text the user reads.
    append(*writer, audioSample(MediaTime::zero(), 4800), StreamOutputType::audio);
    EXPECT_EQ(failureText(finishAndWait(*writer, MediaTime::make(1, 1))), "没有收到屏幕画面，请检查录屏权限后再试。");
    writer.reset();
    EXPECT_FALSE(fs::exists(fileFor(Quality::editing))) << "the abandoned file is removed";
}

// A writer ends once, by finish or by cancel. A later finish is refused with the same text in both
// cases and must still call its completion, or finishAndWait would block forever.
TEST_F(MovieWriterFile, OnlyOneEndingIsAccepted)
{
    for (bool cancelFirst : {false, true}) {
        SCOPED_TRACE(cancelFirst ? "after cancel" : "second finish");
        auto writer = makeWriter(Quality::compatible, false);
        appendFrames(*writer, 3);
        if (cancelFirst) {
            writer->cancel();
        } else {
            EXPECT_EQ(countsOf(finishAndWait(*writer, MediaTime::make(1, 1))).frames, 3);
        }
        EXPECT_EQ(failureText(finishAndWait(*writer, MediaTime::make(1, 1))), "正在保存文件。");
        writer.reset();
        // The refused finish must not touch the file: the one saved by the first finish stays, and
        // a cancelled one stays gone.
        EXPECT_EQ(fs::exists(fileFor(Quality::compatible)), !cancelFirst);
        fs::remove(fileFor(Quality::compatible));
    }
}

TEST_F(MovieWriterFile, ACancelWhilePicturesWaitForTheEncoderEndsAtOnceAndLeavesNoFile)
{
    // More pictures than the encoders take in at their start: some wait converted, some
    // unconverted, and the converting stage may be waiting for room when the cancel comes.
    for (Quality::Case preset : Quality::allCases) {
        const Quality quality(preset);
        SCOPED_TRACE(std::string(quality.rawValue()));
        // These pictures have 100 times the pixels of the usual 64x36, which gives the encoders
        // enough work for a backlog to build up.
        auto writer = makeWriter(quality, false, 640, 360);
        appendFrames(*writer, 24, -1, 640, 360);
        // No time limit is set, so a cancel or a destructor that got stuck behind the converting
        // stage would show as a test that hangs.
        writer->cancel();
        writer.reset();
        EXPECT_FALSE(fs::exists(fileFor(quality)));
    }
}

TEST_F(MovieWriterFile, APlaceThatCannotHoldTheFileIsRefusedWithAReason)
{
    fs::create_directory(folder / "a folder.mp4");
    std::ofstream(folder / "plain file") << "x";
    const fs::path locked = folder / "locked";
    fs::create_directory(locked);
    // The folder can be listed and entered but not written to, so creating a file in it fails.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    // Root writes through permission bits; sysfs refuses new files even to root.
    const fs::path unwritable = geteuid() == 0 ? fs::path("/sys/tarvo-test.mp4") : locked / "x.mp4";

    const std::vector<std::pair<const char*, fs::path>> cases = {
        {"missing folder", folder / "missing" / "x.mp4"},
        {"folder is a file", folder / "plain file" / "x.mp4"},
        {"path names a folder", folder / "a folder.mp4"},
        {"unwritable folder", unwritable},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        try {
            // The writer opens its file while it is constructed, so a bad place is reported before
            // any recording begins.
            MovieWriter writer(path, kWidth, kHeight, 30, Quality::compatible, true, productMovieBackend());
            // Records the failure without leaving the loop, so the remaining places are still
            // tried.
            ADD_FAILURE() << "construction succeeded";
        } catch (const Error& error) {
            EXPECT_FALSE(error.description().empty());
        }
    }
    EXPECT_TRUE(fs::is_directory(folder / "a folder.mp4")) << "nothing was overwritten";
}

TEST_F(MovieWriterFile, PicturesOfAnotherSizeStopTheRecordingWithAReason)
{
    // Both sizes have the writer's 16:9 shape, one smaller and one larger: neither may be scaled
    // to fit without a word.
    for (const auto& [width, height] : {std::pair{32, 18}, std::pair{128, 72}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " into 64x36");
        auto writer = makeWriter(Quality::compatible, false);
        std::vector<std::string> reports;
        // Set before the first picture, so the failure has somewhere to go when it is noticed.
        writer->setOnFailure([&](std::exception_ptr e) { reports.push_back(describe(e)); });
        appendFrames(*writer, 1, -1, width, height);
        // The encoder refuses the picture on its own thread; the next sample meets a failed writer.
        ASSERT_TRUE(inputs->waitWhileWriting());
        // This picture has the right size. The report it triggers is therefore about the earlier
        // one, and it must not be counted as a drop, because the file has already ended.
        append(*writer, screenSample(frameTime(1), solidPicture(kWidth, kHeight, 0, 0, 0)), StreamOutputType::screen);

        ASSERT_EQ(reports.size(), 1u) << "the owner hears of it while recording, not at the stop";
        EXPECT_FALSE(reports[0].empty());
        const auto dropped = writer->queue().sync([&] { return writer->dropped(); });
        EXPECT_EQ(dropped, 0);
        // Finishing gives the same reason again, so the user does not see two different
        // explanations for one failure.
        EXPECT_EQ(failureText(finishAndWait(*writer, MediaTime::make(1, 1))), reports[0]);
    }
}

TEST_F(MovieWriterFile, OddSizesWorkOrFailClearly)
{
    struct Case {
        int width, height;   // the writer's size
        int pictureWidth, pictureHeight;
    };
    // The smallest even size, odd sizes, a single pixel, no pixels and a negative width. The first
    // three may be accepted or refused, depending on the preset; the last two must be refused at
    // construction.
    const std::vector<Case> cases = {
        {2, 2, 2, 2}, {63, 35, 63, 35}, {1, 1, 1, 1}, {0, 0, 2, 2}, {-64, 36, 64, 36},
    };
    for (Quality::Case preset : Quality::allCases) {
        for (const Case& c : cases) {
            const Quality quality(preset);
            SCOPED_TRACE(std::string(quality.rawValue()) + " " + std::to_string(c.width) + "x" +
                         std::to_string(c.height) + " fed " + std::to_string(c.pictureWidth) + "x" +
                         std::to_string(c.pictureHeight));
            std::unique_ptr<MovieWriter> writer;
            try {
                writer = makeWriter(quality, false, c.width, c.height);
            } catch (const Error& error) {
                EXPECT_FALSE(error.description().empty());
                // A refusal with a text is a valid outcome, and there is no writer to go on with.
                continue;
            }
            EXPECT_TRUE(c.width > 0 && c.height > 0) << "a size without pixels was accepted";
            std::string reported;
            // The callback refers to `reported`, which is declared after the writer and would be
            // destroyed before it. The reset below ends the writer while the string still exists.
            writer->setOnFailure([&](std::exception_ptr e) { reported = describe(e); });
            appendFrames(*writer, 5, -1, c.pictureWidth, c.pictureHeight);
            const auto result = finishAndWait(*writer, MediaTime::make(1, 1));
            const std::string failure = failureText(result);
            if (failure.empty()) {
                // A failure that first shows while finishing may never have reached the callback,
                // so the two texts are compared only when there was a report.
                EXPECT_EQ(countsOf(result).frames, 5);
            } else if (!reported.empty()) {
                EXPECT_EQ(failure, reported) << "finishing reports the failure the owner was told about";
            }
            writer.reset();
            if (failure.empty()) {
                const MovieFacts file = readMovie(fileFor(quality));
                // Five pictures and a stop at 1 s: the editing master fills all 30 slots of that
                // second, the other presets keep the five.
                EXPECT_EQ(file.videoFrames, quality == Quality::editing ? 30 : 5);
            }
            // Harmless when the file is already gone, and it keeps this size's result from being
            // read as the next one's.
            fs::remove(fileFor(quality));
        }
    }
}

}  // namespace
}  // namespace tarvo::test
