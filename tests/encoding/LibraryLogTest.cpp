// FFmpeg's own log lines stay off the terminal unless asked for through Qt's logging rules.

#include "platform/AssetReader.h"
#include "platform/Error.h"
#include "platform/ffmpeg/FFmpegServices.h"

#include <QLoggingCategory>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// What `action` writes to standard error (file descriptor 2).
template <typename Action>
std::string standardErrorOf(Action action)
{
    const fs::path capture = fs::temp_directory_path() / ("tarvo-stderr-" + std::to_string(::getpid()));
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int file = ::open(capture.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
    action();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::ifstream in(capture);
    std::string text(std::istreambuf_iterator<char>(in), {});
    fs::remove(capture);
    return text;
}

// A file that is no movie: the MP4 demuxer logs "moov atom not found" while failing.
std::string openBrokenMovie()
{
    const fs::path broken = fs::temp_directory_path() / ("tarvo-broken-" + std::to_string(::getpid()) + ".mp4");
    std::ofstream(broken) << std::string("\0\0\0\x18" "ftypisom\0\0\x02\0isomiso2", 24) << std::string(4000, 'x');
    const std::string logged = standardErrorOf([&] { EXPECT_THROW(tarvo::ffmpeg::openAsset(broken), tarvo::Error); });
    fs::remove(broken);
    return logged;
}

}  // namespace

TEST(LibraryLog, IsSilentByDefaultAndShownWhenTheRulesAskForIt)
{
    EXPECT_EQ(openBrokenMovie(), "");

    QLoggingCategory::setFilterRules(QStringLiteral("tarvo.ffmpeg=true"));
    const std::string shown = openBrokenMovie();
    QLoggingCategory::setFilterRules(QString());
    EXPECT_NE(shown.find("tarvo.ffmpeg"), std::string::npos) << shown;
    EXPECT_NE(shown.find("moov atom not found"), std::string::npos) << shown;
}
