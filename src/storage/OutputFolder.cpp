#include "storage/OutputFolder.h"

#include "platform/CaptureFailure.h"
#include "platform/Error.h"
#include "storage/FormatBytes.h"

#include <QUuid>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>

namespace tarvo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProbePrefix = ".tarvo-write-probe-";

// The common reasons in the user's language; the system's own text follows them.
std::string reasonInChinese(const std::error_code& error)
{
    switch (error.value()) {
    case EACCES:
    case EPERM:
        return "没有权限";
    case EROFS:
        return "所在磁盘只读";
    case ENOSPC:
    case EDQUOT:
        return "磁盘空间不足";
    case ENOTDIR:
    case EEXIST:
        return "路径中有同名的文件";
    case ENOENT:
        return "路径不存在";
    case EINVAL:
        return "路径无效";
    default:
        return {};
    }
}

[[noreturn]] void throwCannotCreate(const fs::path& folder, const std::error_code& error)
{
    const std::string reason = reasonInChinese(error);
    const std::string system = error.message();
    throw PlatformError("无法创建保存文件夹 " + folder.string() + "：" +
                        (reason.empty() ? system : reason + "（" + system + "）"));
}

// A link on the way to the folder that points nowhere: creating the folder fails with
// "exists", which would send the user looking for a file that is not there.
std::optional<fs::path> danglingLinkOn(const fs::path& folder)
{
    fs::path prefix;
    for (const auto& part : folder) {
        prefix /= part;
        std::error_code error;
        if (fs::is_symlink(prefix, error) && !fs::exists(prefix, error))
            return prefix;
    }
    return std::nullopt;
}

std::string probeName()
{
    return kProbePrefix + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper().toStdString();
}

bool writeEmptyFile(const fs::path& file)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out.is_open())
        return false;
    out.close();
    return !out.fail();
}

}  // namespace

void verifyOutputFolderWritableAndSpace(const fs::path& folder, const SpaceMeter& measure)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        if (const auto link = danglingLinkOn(folder)) {
            std::error_code ignored;
            throw PlatformError("无法创建保存文件夹 " + folder.string() + "：链接 " + link->string() +
                                " 指向的位置不存在（" + fs::read_symlink(*link, ignored).string() + "）");
        }
        throwCannotCreate(folder, error);
    }

    const fs::path probe = folder / probeName();
    const bool written = writeEmptyFile(probe);
    // Removed even when the write failed half-way; a probe that cannot be removed is left.
    std::error_code ignored;
    fs::remove(probe, ignored);
    if (!written)
        throw CaptureFailure("保存目录无法写入，请更换保存文件夹或检查文件夹权限。");

    const std::optional<int64_t> free = measure ? measure(folder) : std::nullopt;
    if (free && *free < kMinimumFreeBytesToStart)
        throw CaptureFailure("保存位置可用磁盘空间不足 500 MB（当前剩余 " + formatBytes(*free) +
                             "），请清理空间或更换保存目录。");
}

}  // namespace tarvo
