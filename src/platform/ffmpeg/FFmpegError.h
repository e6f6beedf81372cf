#pragma once

#include "platform/Error.h"

#include <string>

namespace tarvo::ffmpeg {

// "<operation>失败：<Chinese cause for the common errors>（<FFmpeg's own text>）"
std::string describeAvError(int code, const std::string& operation);

// Throws a PlatformError for a negative FFmpeg return code; returns the code otherwise.
int avCheck(int code, const std::string& operation);

// Keeps FFmpeg's and the encoders' own console chatter to real errors.
void quietLibraryLogs();

}  // namespace tarvo::ffmpeg
