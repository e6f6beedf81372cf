// Repair of recordings a killed recorder left unfinished.
#include "platform/RecordingRepair.h"

#include "platform/Error.h"
#include "platform/ffmpeg/BoxFile.h"
#include "platform/ffmpeg/CutMovie.h"
#include "platform/ffmpeg/MovieFinaliser.h"
#include "platform/ffmpeg/RecordingFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarvo {

using ffmpeg::FileDescriptor;
using ffmpeg::RecordingState;

namespace {

bool writableByOwner(const std::filesystem::path& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & S_IWUSR);
}

// `cutToo`: a finished recording cut short is repaired as well. Never at start-up: a file
// still being copied into the folder looks just like one.
RepairOutcome repair(const std::filesystem::path& file, bool cutToo)
{
    FileDescriptor readable(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!readable)
        ffmpeg::boxes::systemFailure("打开录屏文件", errno);
    struct stat info {};
    if (::fstat(readable.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return RepairOutcome::notOurs;
    const RecordingState state = ffmpeg::recordingStateOf(readable.get());
    if (state == RecordingState::notOurs)
        return RepairOutcome::notOurs;
    if (state == RecordingState::finished && (!cutToo || !ffmpeg::isCutShort(readable.get())))
        return RepairOutcome::alreadyFinished;

    // A file or folder the user made read-only stays as it is, even for root.
    if (!(info.st_mode & S_IWUSR))
        throw PlatformError("录屏文件是只读的，未修复");
    const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    if (!writableByOwner(folder))
        throw PlatformError("录屏所在的文件夹是只读的，未修复");
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        ffmpeg::boxes::systemFailure("打开录屏文件", errno);
    // The recorder writing a file holds this lock for as long as it has it open.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return RepairOutcome::busy;
    if (state == RecordingState::finished) {
        ffmpeg::repairCutShort(fd.get());
        return RepairOutcome::repaired;
    }
    // A copy with the index first that a killed finalisation left behind is ours to remove.
    std::error_code ignored;
    std::filesystem::remove(ffmpeg::besidePath(file), ignored);
    ffmpeg::finishInterrupted(fd.get());
    return RepairOutcome::repaired;
}

}  // namespace

RepairOutcome repairRecording(const std::filesystem::path& file)
{
    return repair(file, true);
}

std::vector<std::filesystem::path> repairUnfinishedRecordings(const std::filesystem::path& folder)
{
    std::vector<std::filesystem::path> repaired;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const auto extension = entry.path().extension();
        if ((extension != ".mp4" && extension != ".mov") || !entry.is_regular_file(ec))
            continue;
        try {
            if (repair(entry.path(), false) == RepairOutcome::repaired)
                repaired.push_back(entry.path());
        } catch (const Error&) {
            // Left as it was; `tarvo-capture repair` says why.
        }
    }
    return repaired;
}

}  // namespace tarvo
