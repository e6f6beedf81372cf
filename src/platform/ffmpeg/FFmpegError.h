#pragma once

#include "platform/Error.h"

#include <string>

namespace tarvo::ffmpeg {

// "<operation>失败：<Chinese cause for the common errors>（<FFmpeg's own text>）"
std::string describeAvError(int code, const std::string& operation);

// Throws a PlatformError for a negative FFmpeg return code; returns the code otherwise.
int avCheck(int code, const std::string& operation);

// Sends FFmpeg's own log lines (and the encoders' that go through it) to the logging category
// "tarvo.ffmpeg", which is off unless QT_LOGGING_RULES turns it on: nothing reaches the
// terminal by default.
void quietLibraryLogs();

}  // namespace tarvo::ffmpeg
