#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>
#include <cstdint>

namespace tarvo::ffmpeg {

// A file descriptor owned from the moment it is opened.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

// Where an open file is now: it may have been moved or renamed since it was opened. Empty when
// it was deleted (or the kernel cannot say).
std::optional<std::filesystem::path> currentPathOf(int fd);

// The recording's file as the muxer writes it: opened once, read and written only through this
// descriptor (so a moved or renamed file is still the one being finished), locked against
// other recorders' repairs while open, and synced to the disk every few seconds on a thread of
// its own, so a slow disk never holds up the encoders.
class RecordingFile {
public:
    // Creates (or truncates) the file; throws a std::system_error with the call's errno when it
    // cannot (the muxer describes it as it describes its own I/O failures).
    // `afterFirstBox` goes into the file right after the first box the muxer writes (the file
    // type), unseen by the muxer: its offsets stay its own, so its fragments must not name
    // absolute positions (default-base-is-moof).
    RecordingFile(const std::filesystem::path& path, std::vector<uint8_t> afterFirstBox);
    ~RecordingFile();
    RecordingFile(const RecordingFile&) = delete;
    RecordingFile& operator=(const RecordingFile&) = delete;

    int fd() const { return fd_.get(); }
    // Data was handed to the kernel: the syncing thread takes it to the disk soon.
    void markWritten();
    // Stops the syncing thread after one last sync.
    void stopSyncing();
    // Writes `bytes` over the inserted box from its byte `at` on, once it is in the file. Under
    // the same lock as FFmpeg's writes.
    void overwriteInserted(std::size_t at, const std::vector<uint8_t>& bytes);

    // The muxer's writes and seeks: positions are the muxer's own, the inserted box is added to
    // them. Each returns what write(2) and lseek(2) would (`size`, the new position), or -errno.
    int write(const uint8_t* data, int size);
    int64_t seek(int64_t offset, int whence);
    // The file's size as the muxer sees it (without the inserted box), or -errno.
    int64_t size() const;

private:
    void syncLoop(std::stop_token stop);
    bool writeRaw(const uint8_t* data, std::size_t size);

    FileDescriptor fd_;
    std::vector<uint8_t> inserted_;
    bool insertedWritten_ = false;
    int64_t insertAt_ = -1;  // FFmpeg's position where the inserted box went
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool dirty_ = false;
    std::jthread syncer_;
};

}  // namespace tarvo::ffmpeg
