#include "platform/ffmpeg/FFmpegError.h"

#include "platform/ffmpeg/FFmpegHandles.h"

#include <cerrno>
#include <mutex>
#include <new>

namespace tarvo::ffmpeg {

namespace {

const char* chineseCause(int code)
{
    switch (code) {
    case AVERROR(ENOSPC):
    case AVERROR(EDQUOT):
        return "磁盘空间不足";
    case AVERROR(EACCES):
    case AVERROR(EPERM):
    case AVERROR(EROFS):
        return "没有写入权限";
    case AVERROR(ENOENT):
        return "文件或文件夹不存在";
    case AVERROR(ENOTDIR):
        return "路径中有一项不是文件夹";
    case AVERROR(EISDIR):
        return "该路径是一个文件夹";
    case AVERROR(ENOMEM):
        return "内存不足";
    case AVERROR_ENCODER_NOT_FOUND:
        return "找不到编码器";
    case AVERROR_DECODER_NOT_FOUND:
        return "找不到解码器";
    case AVERROR_INVALIDDATA:
        return "文件数据无效";
    default:
        return nullptr;
    }
}

}  // namespace

std::string describeAvError(int code, const std::string& operation)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    std::string description = operation + "失败：";
    if (const char* cause = chineseCause(code))
        description += std::string(cause) + "（" + text + "）";
    else
        description += text;
    return description;
}

int avCheck(int code, const std::string& operation)
{
    if (code < 0)
        throw PlatformError(describeAvError(code, operation));
    return code;
}

void quietLibraryLogs()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_ERROR); });
}

FramePtr allocFrame()
{
    FramePtr frame(av_frame_alloc());
    if (!frame)
        throw std::bad_alloc();
    return frame;
}

PacketPtr allocPacket()
{
    PacketPtr packet(av_packet_alloc());
    if (!packet)
        throw std::bad_alloc();
    return packet;
}

}  // namespace tarvo::ffmpeg
