// Repair of recordings a killed recorder left unfinished.
#include "platform/ffmpeg/RecordingRepair.h"

#include "platform/AssetReader.h"
#include "platform/Error.h"
#include "platform/ffmpeg/BoxFile.h"
#include "platform/ffmpeg/CutMovie.h"
#include "platform/ffmpeg/FFmpegServices.h"
#include "platform/ffmpeg/MovieFinaliser.h"
#include "platform/ffmpeg/RecordingFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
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

// The repaired file read through the project's own reader, every picture decoded from the
// first to the last: "repaired" is said only of a file that plays whole.
void checkReadsBack(const std::filesystem::path& file, std::size_t pictures)
{
    const auto asset = ffmpeg::openAsset(file);
    const auto videos = asset->videoTracks();
    if (videos.empty()) {
        if (pictures > 0)
            throw PlatformError("修复后的文件读不出画面");
        return;
    }
    const auto reader = ffmpeg::makeAssetReader(asset);
    reader->addTrackOutput(videos.front(), AssetReader::OutputFormat::bgra32);
    std::size_t decoded = 0;
    if (reader->startReading())
        while (reader->copyNextSampleBuffer())
            ++decoded;
    if (reader->status() != AssetReader::Status::completed)
        throw PlatformError("修复后的文件读到第 " + std::to_string(decoded + 1) + " 个画面时出错：" +
                            (reader->error() ? describe(reader->error()) : std::string("读取失败")));
    if (decoded < pictures)
        throw PlatformError("修复后的文件只读出 " + std::to_string(decoded) + " 个画面，应有 " +
                            std::to_string(pictures) + " 个");
}

// `cutToo`: a finished recording cut short is repaired as well. Never at start-up: a file
// still being copied into the folder looks just like one.
RepairOutcome repair(const std::filesystem::path& file, bool cutToo)
{
    // A pipe, a device or a socket named like a recording is refused before it is opened:
    // opening one may wait for ever. The open itself does not wait either, should the name
    // change meanwhile.
    struct stat named {};
    if (::lstat(file.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISLNK(named.st_mode))
        throw PlatformError("不是普通文件（管道、设备或套接字），没有打开它");
    FileDescriptor readable(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!readable)
        ffmpeg::boxes::systemFailure("打开录屏文件", errno);
    struct stat info {};
    if (::fstat(readable.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw PlatformError("不是普通文件（管道、设备或套接字），没有打开它");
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
    FileDescriptor fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        ffmpeg::boxes::systemFailure("打开录屏文件", errno);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)
        throw PlatformError("录屏文件在修复时被替换");
    // The recorder writing a file holds this lock for as long as it has it open.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
        return RepairOutcome::busy;
    // Whatever stops the repair once it has begun to write puts every byte back.
    ffmpeg::boxes::UndoLog undo(fd.get());
    try {
        if (state == RecordingState::finished) {
            ffmpeg::repairCutShort(fd.get(), checkReadsBack);
            return RepairOutcome::repaired;
        }
        // A copy with the index first that a killed finalisation left behind is ours to remove.
        std::error_code ignored;
        std::filesystem::remove(ffmpeg::besidePath(file), ignored);
        ffmpeg::finishInterrupted(fd.get(), checkReadsBack);
    } catch (...) {
        undo.restore();
        throw;
    }
    return RepairOutcome::repaired;
}

// Any failure as the platform's error: a damaged file must never end the program.
[[noreturn]] void rethrowAsError()
{
    try {
        throw;
    } catch (const Error&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw PlatformError("内存不足，无法读取这个文件");
    } catch (...) {
        throw PlatformError("读取文件时出错：" + describe(std::current_exception()));
    }
}

// The files the start-up repair refused, as they were then: one line each, with its device,
// inode, size and time of last change, then its path. A file that changes since is tried again.
class RefusedFiles {
public:
    RefusedFiles() : path_(listPath())
    {
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);)
            lines_.push_back(line);
    }

    bool contains(const struct stat& info) const
    {
        const std::string key = keyOf(info);
        return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) { return line.starts_with(key); });
    }

    void add(const struct stat& info, const std::filesystem::path& file)
    {
        if (path_.empty())
            return;
        lines_.push_back(keyOf(info) + file.string());
        // Bounded: the oldest refusals go first.
        if (lines_.size() > kMostRemembered)
            lines_.erase(lines_.begin(), lines_.begin() + std::ptrdiff_t(lines_.size() - kMostRemembered));
        std::error_code ignored;
        std::filesystem::create_directories(path_.parent_path(), ignored);
        std::ofstream out(path_, std::ios::trunc);
        for (const std::string& line : lines_)
            out << line << '\n';
    }

private:
    static constexpr std::size_t kMostRemembered = 200;

    static std::filesystem::path listPath()
    {
        const char* state = std::getenv("XDG_STATE_HOME");
        const char* home = std::getenv("HOME");
        std::filesystem::path folder;
        if (state && *state == '/')
            folder = state;
        else if (home && *home)
            folder = std::filesystem::path(home) / ".local" / "state";
        else
            return {};
        return folder / "tarvo-capture" / "repair-refused";
    }
    static std::string keyOf(const struct stat& info)
    {
        return std::to_string(info.st_dev) + " " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) +
               " " + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + " ";
    }

    std::filesystem::path path_;
    std::vector<std::string> lines_;
};

}  // namespace

RepairOutcome repairRecording(const std::filesystem::path& file)
{
    try {
        return repair(file, true);
    } catch (...) {
        rethrowAsError();
    }
}

UnfinishedRepairs repairUnfinishedRecordings(const std::filesystem::path& folder)
{
    UnfinishedRepairs result;
    RefusedFiles refusedBefore;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        const auto extension = entry.path().extension();
        // Only regular files: a pipe named like a recording is not opened at all.
        if ((extension != ".mp4" && extension != ".mov") || !entry.is_regular_file(ec) || entry.is_symlink(ec))
            continue;
        struct stat info {};
        if (::stat(entry.path().c_str(), &info) != 0 || refusedBefore.contains(info))
            continue;
        try {
            if (repair(entry.path(), false) == RepairOutcome::repaired)
                result.repaired.push_back(entry.path());
        } catch (...) {
            // Left as it was, said once; `tarvo-capture repair` says it again when asked.
            result.refused.push_back(RefusedRecording{entry.path(), describe(std::current_exception())});
            refusedBefore.add(info, entry.path());
        }
    }
    return result;
}

}  // namespace tarvo
