#include "platform/ffmpeg/FFmpegError.h"

#include "platform/ffmpeg/FFmpegHandles.h"

#include <QLoggingCategory>

#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <new>
#include <string>

namespace tarvo::ffmpeg {

namespace {

// FFmpeg's own log lines are English notes for developers; the user hears about failures
// from our errors. Off by default; QT_LOGGING_RULES="tarvo.ffmpeg=true" shows them.
Q_LOGGING_CATEGORY(ffmpegLog, "tarvo.ffmpeg", QtCriticalMsg)

QtMsgType messageTypeOf(int level)
{
    if (level <= AV_LOG_WARNING)
        return QtWarningMsg;
    if (level <= AV_LOG_INFO)
        return QtInfoMsg;
    return QtDebugMsg;
}

// The most detailed level the category lets through at start-up: code that does extra work
// for its log asks FFmpeg's level first.
int enabledLevel()
{
    if (ffmpegLog().isDebugEnabled())
        return AV_LOG_DEBUG;
    if (ffmpegLog().isInfoEnabled())
        return AV_LOG_INFO;
    if (ffmpegLog().isWarningEnabled())
        return AV_LOG_WARNING;
    return AV_LOG_QUIET;
}

void forwardLine(void* context, int level, const char* format, va_list arguments)
{
    const QtMsgType type = messageTypeOf(level);
    if (!ffmpegLog().isEnabled(type))
        return;
    // FFmpeg sometimes writes one line in several calls; the prefix ("[mp4 @ 0x…]") belongs
    // only at its start, so the pieces are gathered per thread until the line ends.
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char piece[1024];
    av_log_format_line2(context, level, format, arguments, piece, sizeof piece, &printPrefix);
    pending += piece;
    if (pending.empty() || pending.back() != '\n')
        return;
    pending.pop_back();
    const QMessageLogger logger(nullptr, 0, nullptr, ffmpegLog().categoryName());
    switch (type) {
    case QtWarningMsg:
        logger.warning("%s", pending.c_str());
        break;
    case QtInfoMsg:
        logger.info("%s", pending.c_str());
        break;
    default:
        logger.debug("%s", pending.c_str());
        break;
    }
    pending.clear();
}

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
    std::call_once(once, [] {
        av_log_set_level(enabledLevel());
        av_log_set_callback(forwardLine);
    });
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
