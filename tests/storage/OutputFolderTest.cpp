/*
 * Runs the output folder check against real directories and compares what it leaves on disk and,
 * for refusals, the exception type and full message. The fixture gives each test its own temporary
 * root, and failureOf turns a thrown failure into a string to compare. Free space usually comes
 * from a SpaceMeter passed in, so results do not hang on the machine's disk. Tests that mount a
 * tmpfs skip themselves where mounting fails.
 */
#include "storage/OutputFolder.h"

#include "platform/CaptureFailure.h"
#include "platform/Error.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/inotify.h>
#include <sys/mount.h>
#include <unistd.h>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// 2^40 bytes, far above the 524,288,000 the check asks for, so tests using this meter can fail
// only for other reasons.
constexpr int64_t kPlenty = int64_t{1} << 40;
const SpaceMeter kPlentyFree = [](const fs::path&) { return std::optional<int64_t>(kPlenty); };

std::vector<std::string> namesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

// ".tarvo-write-probe-" and a UUID in upper-case hexadecimal groups of 8, 4, 4, 4 and 12.
bool isProbeName(const std::string& name)
{
    const std::string prefix = ".tarvo-write-probe-";
    // 19 prefix characters plus 36 make 55; fixing the length first keeps the indexing below in
    // range.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 36)
        return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = name[prefix.size() + i];
        // Groups of 8, 4, 4 and 4 put the dashes at 8, 13, 18 and 23, leaving 24 to 35 for the
        // last 12 digits.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    }
    return true;
}

// The description of the failure `E` that `check` throws; a test failure for anything else.
template <class E>
std::string failureOf(const std::function<void()>& check)
{
    // Handlers are tried in order, so E comes before the general one. Both wrong outcomes record a
    // non-fatal failure and return an empty string, which lets the caller's comparison run on.
    try {
        check();
    } catch (const E& e) {
        return e.description();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "other failure: " << e.what();
        return {};
    }
    ADD_FAILURE() << "the check passed";
    return {};
}

class OutputFolderCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place, so it needs a writable string; root_ is set
        // only once that has worked.
        std::string pattern = (fs::temp_directory_path() / "tarvo-folder-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }

    void TearDown() override
    {
        // Newest mounts go first, in case one lies inside another, and before the removal, since a
        // mounted directory cannot be deleted.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            ::umount(it->c_str());
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A fresh tmpfs at `dir`; false (and the test should skip) where mounting is not allowed.
    bool mountTmpfs(const fs::path& dir, const std::string& options, unsigned long flags = 0)
    {
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) != 0)
            return false;
        mounts_.push_back(dir);
        return true;
    }

    fs::path root_;
    std::vector<fs::path> mounts_;
};

TEST_F(OutputFolderCheck, CreatesTheFolderWithItsParentsAndLeavesOnlyWhatWasThere)
{
    const fs::path folder = root_ / "家" / "视频" / "Tarvo录屏";
    verifyOutputFolderWritableAndSpace(folder, kPlentyFree);
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));

    std::ofstream(folder / "Tarvo录屏_2024-05-01_09-30-00_3F2A.mp4") << "movie";
    verifyOutputFolderWritableAndSpace(folder, kPlentyFree);
    EXPECT_EQ(namesIn(folder), std::vector<std::string>{"Tarvo录屏_2024-05-01_09-30-00_3F2A.mp4"});
}

// RAII for the inotify descriptor that watches the probe come and go.
struct Inotify {
    // Non-blocking, so reading with no events queued returns an error at once instead of hanging
    // the test.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ~Inotify()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Inotify() = default;
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;
};

TEST_F(OutputFolderCheck, WritesAndDeletesAFreshlyNamedProbe)
{
    Inotify watch;
    ASSERT_GE(watch.fd, 0);
    // inotify reports only what happens after the watch is added, so this precedes both checks.
    // IN_MODIFY is not in the mask, so the number of writes does not change the event count.
    ASSERT_GE(::inotify_add_watch(watch.fd, root_.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_DELETE), 0);

    verifyOutputFolderWritableAndSpace(root_, kPlentyFree);
    verifyOutputFolderWritableAndSpace(root_, kPlentyFree);

    // The alignment allows reading event headers in place. An event takes at most 16 + 256 bytes,
    // so six fit in 1,632.
    alignas(inotify_event) std::array<char, 8192> buffer{};
    const ssize_t length = ::read(watch.fd, buffer.data(), buffer.size());
    ASSERT_GT(length, 0);
    std::vector<std::pair<uint32_t, std::string>> events;
    // Events vary in size: a header, then len bytes of NUL-padded name. Stepping by both reaches
    // the next header.
    for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        events.emplace_back(event->mask, event->len ? std::string(event->name) : std::string());
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ASSERT_EQ(events.size(), 6u);  // per check: created, closed after writing, deleted
    // Events 0 to 2 belong to the first run, 3 to 5 to the second. Masks are compared whole, so a
    // probe made as a directory, which adds IN_ISDIR, would fail.
    for (std::size_t check = 0; check < 2; ++check) {
        const auto& [created, name] = events[check * 3];
        EXPECT_EQ(created, uint32_t{IN_CREATE});
        EXPECT_TRUE(isProbeName(name)) << name;
        EXPECT_EQ(events[check * 3 + 1], std::make_pair(uint32_t{IN_CLOSE_WRITE}, name));
        EXPECT_EQ(events[check * 3 + 2], std::make_pair(uint32_t{IN_DELETE}, name));
    }
    EXPECT_NE(events[0].second, events[3].second);
    EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(OutputFolderCheck, ReadOnlyFolderFailsWithTheWriteMessageAndCannotGrowSubfolders)
{
    const fs::path readOnly = root_ / "只读";
    // A read-only mount refuses writes even to root, whom permission bits would not stop.
    if (!mountTmpfs(readOnly, "size=1m", MS_RDONLY))
        GTEST_SKIP() << "mounting a read-only tmpfs needs root";

    EXPECT_EQ(failureOf<CaptureFailure>([&] { verifyOutputFolderWritableAndSpace(readOnly, kPlentyFree); }),
              "保存目录无法写入，请更换保存文件夹或检查文件夹权限。");
    EXPECT_TRUE(fs::is_empty(readOnly));

    // Here the folder itself has to be created, so the failure comes a step earlier and has the
    // other type.
    const fs::path below = readOnly / "录屏";
    EXPECT_EQ(failureOf<PlatformError>([&] { verifyOutputFolderWritableAndSpace(below, kPlentyFree); }),
              "无法创建保存文件夹 " + below.string() + "：所在磁盘只读（Read-only file system）");
}

TEST_F(OutputFolderCheck, PathThatNamesAFileIsThePlatformsErrorAndTheFileIsKept)
{
    const fs::path file = root_ / "notes.txt";
    std::ofstream(file) << "keep me";

    for (const fs::path& folder : {file, file / "Tarvo录屏"}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(failureOf<PlatformError>([&] { verifyOutputFolderWritableAndSpace(folder, kPlentyFree); }),
                  "无法创建保存文件夹 " + folder.string() + "：路径中有同名的文件（Not a directory）");
    }
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
    EXPECT_EQ(namesIn(root_), std::vector<std::string>{"notes.txt"});
}

TEST_F(OutputFolderCheck, ALinkThatPointsNowhereIsNamedAsSuch)
{
    const fs::path link = root_ / "录屏链接";
    fs::create_symlink(root_ / "gone", link);

    for (const fs::path& folder : {link, link / "Tarvo录屏"}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(failureOf<PlatformError>([&] { verifyOutputFolderWritableAndSpace(folder, kPlentyFree); }),
                  "无法创建保存文件夹 " + folder.string() + "：链接 " + link.string() + " 指向的位置不存在（" +
                      (root_ / "gone").string() + "）");
    }
    EXPECT_FALSE(fs::exists(root_ / "gone"));
}

TEST_F(OutputFolderCheck, NeedsAtLeast500MiBFreeWhenTheVolumeAnswers)
{
    struct Case {
        std::optional<int64_t> free;
        std::string failure;  // empty: the check passes
    };
    // 500 MiB is 500 × 1,048,576 = 524,288,000 bytes and is just enough; one byte less fails. The
    // messages count in decimal units, so 524,287,999 reads 524.3 MB and 499,999,999 rounds up to
    // 500.0 MB.
    const std::vector<Case> cases = {
        {524'288'000, ""},
        {kPlenty, ""},
        {std::nullopt, ""},  // the volume cannot say: writability alone decides
        {524'287'999, "保存位置可用磁盘空间不足 500 MB（当前剩余 524.3 MB），请清理空间或更换保存目录。"},
        {499'999'999, "保存位置可用磁盘空间不足 500 MB（当前剩余 500.0 MB），请清理空间或更换保存目录。"},
        {1'000, "保存位置可用磁盘空间不足 500 MB（当前剩余 1 kB），请清理空间或更换保存目录。"},
        {0, "保存位置可用磁盘空间不足 500 MB（当前剩余 0 kB），请清理空间或更换保存目录。"},
    };
    const fs::path folder = root_ / "recordings";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free ? std::to_string(*c.free) : "no answer");
        std::vector<fs::path> measured;
        const SpaceMeter meter = [&](const fs::path& path) {
            measured.push_back(path);
            return c.free;
        };
        if (c.failure.empty())
            EXPECT_NO_THROW(verifyOutputFolderWritableAndSpace(folder, meter));
        else
            EXPECT_EQ(failureOf<CaptureFailure>([&] { verifyOutputFolderWritableAndSpace(folder, meter); }), c.failure);
        // One measurement per check, of the requested folder itself, and no probe left even after
        // a refusal.
        EXPECT_EQ(measured, std::vector<fs::path>{folder});
        EXPECT_TRUE(fs::is_empty(folder));
    }
}

TEST_F(OutputFolderCheck, NearlyFullVolumeIsMeasuredForReal)
{
    const fs::path volume = root_ / "small";
    if (!mountTmpfs(volume, "size=1m"))
        GTEST_SKIP() << "mounting a tmpfs needs root";

    const fs::path folder = volume / "Tarvo录屏";
    // Without a meter argument the default one asks the volume: 1 MiB is 1,048,576 bytes, shown as
    // 1.0 MB.
    EXPECT_EQ(failureOf<CaptureFailure>([&] { verifyOutputFolderWritableAndSpace(folder); }),
              "保存位置可用磁盘空间不足 500 MB（当前剩余 1.0 MB），请清理空间或更换保存目录。");
    EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace tarvo
