// What becomes of the file when the world changes under a recording: moved or renamed, deleted,
// the disk filled in one step or nearly full at the stop. Real writer, real files, each preset;
// the files are read back by ffprobe and ffmpeg.
#include "session/RecorderTexts.h"
#include "session/SessionFixture.h"

#include "platform/RecordingRepair.h"
#include "support/MovieFile.h"
#include "platform/ffmpeg/FFmpegRepair.h"

namespace tarvo::test {
namespace {

const Quality::Case kPresets[] = {Quality::clear, Quality::compatible, Quality::editing};

std::string nameOf(Quality::Case preset)
{
    return preset == Quality::clear ? "clear" : preset == Quality::compatible ? "compatible" : "editing";
}

// Nothing but recordings: no copy with the index first left behind.
std::vector<std::string> leftoversIn(const fs::path& folder)
{
    std::vector<std::string> hidden;
    for (const auto& name : filesIn(folder))
        if (name.starts_with("."))
            hidden.push_back(name);
    return hidden;
}

// The only file in `folder`.
std::optional<fs::path> onlyFileIn(const fs::path& folder)
{
    const auto files = filesIn(folder);
    if (files.size() != 1)
        return std::nullopt;
    return folder / files.front();
}

// A recording of `preset` at 30 fps into a folder on a 600 MB tmpfs of its own.
struct SmallDiskRecording {
    fs::path disk;
    fs::path file;
};

class RecorderFileFate : public SessionTest {
protected:
    // Started and `elapsed` in; nothing where a tmpfs cannot be mounted here.
    std::optional<SmallDiskRecording> recordOnSmallDisk(Quality::Case preset, std::chrono::milliseconds elapsed)
    {
        const fs::path disk = root / ("disk-" + nameOf(preset));
        if (!mountTmpfs(disk, "size=600m"))
            return std::nullopt;
        folder = disk / "Recordings";
        preferences.values[Recorder::kFolderPreferenceKey] = folder.string();
        Recorder& r = makeRecorder();
        r.setQuality(preset);
        r.setFps(30);
        EXPECT_TRUE(startRecording());
        runFor(elapsed);
        const auto file = onlyFileIn(folder);
        EXPECT_TRUE(file);
        return SmallDiskRecording{disk, file.value_or(fs::path{})};
    }
};

// Moved within its folder's volume while recording, or its folder renamed: the file is finished
// through the descriptor the writer holds (the copy with the index first goes beside where the
// file is now), and the saved notice names where it is now.
TEST_F(RecorderFileFate, AMovedFileIsFinishedAndNamedWhereItIsNow)
{
    enum class Move { fileToAnotherFolder, folderRenamed };
    for (const Quality::Case preset : kPresets) {
        for (const Move move : {Move::fileToAnotherFolder, Move::folderRenamed}) {
            SCOPED_TRACE(nameOf(preset) + (move == Move::folderRenamed ? ", folder renamed" : ", file moved"));
            fs::remove_all(folder);
            fs::remove_all(root / "Elsewhere");
            Recorder& r = makeRecorder();
            r.setQuality(preset);
            r.setFps(30);
            ASSERT_TRUE(startRecording());
            runFor(1200ms);
            const auto recording = onlyFileIn(folder);
            ASSERT_TRUE(recording);
            fs::path now;
            if (move == Move::fileToAnotherFolder) {
                fs::create_directories(root / "Elsewhere");
                now = root / "Elsewhere" / ("moved" + recording->extension().string());
                fs::rename(*recording, now);
            } else {
                fs::rename(folder, root / "Elsewhere");
                now = root / "Elsewhere" / recording->filename();
            }
            runFor(1200ms);
            ASSERT_TRUE(stopRecording());

            EXPECT_EQ(r.error(), std::nullopt);
            EXPECT_EQ(r.latest(), now);
            EXPECT_TRUE(r.notice().starts_with("已保存：" + now.filename().string() + " · ")) << r.notice();
            EXPECT_FALSE(fs::exists(*recording));
            EXPECT_EQ(leftoversIn(root / "Elsewhere"), std::vector<std::string>{});
            EXPECT_EQ(repairRecording(now), RepairOutcome::alreadyFinished);
            expectRegular(now, Quality(preset));
            expectPlays(now);
            EXPECT_GT(durationOf(now), 2.0);
        }
    }
}

// The file, or its folder with it, deleted while recording: nothing is saved, and the recorder
// says so as a failure instead of naming a file that is gone.
TEST_F(RecorderFileFate, ADeletedFileIsAFailureThatSaysSo)
{
    for (const Quality::Case preset : kPresets) {
        for (const bool wholeFolder : {false, true}) {
            SCOPED_TRACE(nameOf(preset) + (wholeFolder ? ", folder deleted" : ", file deleted"));
            fs::remove_all(folder);
            Recorder& r = makeRecorder();
            std::optional<RecordingEnd> ended;
            QObject::connect(&r, &Recorder::recordingEnded, &r, [&](const RecordingEnd& end) { ended = end; });
            r.setQuality(preset);
            ASSERT_TRUE(startRecording());
            runFor(1200ms);
            const auto recording = onlyFileIn(folder);
            ASSERT_TRUE(recording);
            if (wholeFolder)
                fs::remove_all(folder);
            else
                fs::remove(*recording);
            runFor(500ms);
            ASSERT_TRUE(stopRecording());

            EXPECT_EQ(r.error(), texts::kDeletedWhileRecording);
            EXPECT_EQ(r.latest(), std::nullopt);
            EXPECT_EQ(r.notice(), texts::kIdleNotice);
            EXPECT_EQ(filesIn(folder), std::vector<std::string>{});
            // Told as a failure, with no file to act on.
            ASSERT_TRUE(ended);
            EXPECT_EQ(ended->file, std::nullopt);
            EXPECT_EQ(ended->problem, texts::kDeletedWhileRecording);
        }
    }
}

// The disk goes from plenty to full in one step while recording: the recording stops by itself,
// the fragments written before stay playable, and the message says what was kept. Where even
// the final index found no room, the file stays in its playable crash-safe form until a repair
// finds space.
TEST_F(RecorderFileFate, AFullDiskKeepsWhatWasRecordedBeforeIt)
{
    // The low-space stop would come first on its five-second round; this is about the writer
    // meeting a full disk between two rounds.
    measureSpace = [](const fs::path&) -> std::optional<int64_t> { return int64_t(1) << 40; };
    for (const Quality::Case preset : kPresets) {
        SCOPED_TRACE(nameOf(preset));
        const auto recording = recordOnSmallDisk(preset, 2500ms);
        if (!recording)
            GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        ASSERT_FALSE(HasFailure());
        const auto& [disk, file] = *recording;
        Recorder& r = *recorder;
        std::optional<RecordingEnd> ended;
        QObject::connect(&r, &Recorder::recordingEnded, &r, [&](const RecordingEnd& end) { ended = end; });
        ASSERT_TRUE(fillVolume(disk));
        // Nobody presses stop: the writer's failure does.
        ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::idle; }));

        ASSERT_TRUE(r.error());
        EXPECT_TRUE(r.error()->starts_with(texts::keptBeforeFailure(file.filename().string(), "")))
            << *r.error();
        EXPECT_NE(r.error()->find("磁盘空间不足"), std::string::npos) << *r.error();
        EXPECT_EQ(r.latest(), file);
        // Told as a failure that kept the file.
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->file, file);
        EXPECT_EQ(ended->problem, r.error());
        EXPECT_EQ(ended->savedNotice, "");
        expectPlays(file);
        const double kept = durationOf(file);
        // A fragment about every second: at most about that is lost before the disk filled.
        EXPECT_GE(kept, 1.4);
        // The sound ends with the picture, as at every other end: within an AAC packet and a picture.
        const auto expectSoundEndsWithPicture = [&](const char* when) {
            const ProbedPackets picture = probeVideoPackets(file);
            const ProbedPackets sound = probeSoundPackets(file);
            EXPECT_FALSE(sound.packets.empty()) << when;
            EXPECT_NEAR(sound.endSeconds(), picture.endSeconds(), 1024.0 / 48000 + 1.0 / 30 + 0.002)
                << when << (isFragmented(file) ? " (fragments)" : " (finished)") << ": sound " << sound.endSeconds()
                << " s, picture " << picture.endSeconds() << " s";
        };
        expectSoundEndsWithPicture("as saved");

        fs::remove(disk / "filler");
        if (isFragmented(file)) {
            EXPECT_EQ(repairRecording(file), RepairOutcome::repaired);
            expectPlays(file);
            EXPECT_NEAR(durationOf(file), kept, 0.1);
            expectSoundEndsWithPicture("repaired");
        }
        EXPECT_EQ(repairRecording(file), RepairOutcome::alreadyFinished);
        expectRegular(file, Quality(preset), false);
        ASSERT_TRUE(settles());
        recorder.reset();
    }
}

// A disk left with a few MB after the recording's data: the low-space stop finishes the file
// with its index written in place after the media (no room for a copy).
TEST_F(RecorderFileFate, ANearlyFullDiskStillFinishesTheFile)
{
    for (const Quality::Case preset : kPresets) {
        SCOPED_TRACE(nameOf(preset));
        const auto recording = recordOnSmallDisk(preset, 1500ms);
        if (!recording)
            GTEST_SKIP() << "mounting a tmpfs is not permitted here";
        ASSERT_FALSE(HasFailure());
        const auto& [disk, file] = *recording;
        Recorder& r = *recorder;
        ASSERT_TRUE(fillVolume(disk, 8 * 1024 * 1024));
        // The low-space stop, at its next round.
        ASSERT_TRUE(runUntil([&] { return r.phase() == Phase::idle; }));

        EXPECT_EQ(r.error(), std::string(texts::kInterrupted) + texts::kLowSpaceReason);
        EXPECT_EQ(r.latest(), file);
        EXPECT_TRUE(r.notice().starts_with("已保存：" + file.filename().string())) << r.notice();
        EXPECT_EQ(repairRecording(file), RepairOutcome::alreadyFinished);
        expectPlays(file);
        expectRegular(file, Quality(preset), false);
        const auto boxes = topLevelBoxes(file);
        EXPECT_GT(std::find(boxes.begin(), boxes.end(), "moov"), std::find(boxes.begin(), boxes.end(), "mdat"))
            << "the index goes after the media when there is no room for a copy";
        EXPECT_EQ(leftoversIn(folder), std::vector<std::string>{});
        ASSERT_TRUE(settles());
        recorder.reset();
    }
}

}  // namespace
}  // namespace tarvo::test
