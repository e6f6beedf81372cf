#include "app/SelfTestLauncher.h"

#include "platform/Error.h"
#include "selftest/EncoderTests.h"

#include <QCoreApplication>
#include <QTimer>

#include <cerrno>
#include <exception>
#include <cstdio>
#include <string>
#include <string_view>

#include <unistd.h>

namespace tarvo {

namespace {

// One write(2) per chunk, so the verdict line is not interleaved with other output.
void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Queued, so the status reaches the event loop even if the test ended before exec() began.
void exitEventLoop(int status)
{
    QTimer::singleShot(0, QCoreApplication::instance(), [status] { QCoreApplication::exit(status); });
}

QCoro::Task<> runAndExit()
{
    std::exception_ptr failure;
    try {
        co_await EncoderTests::run();
    } catch (...) {
        failure = std::current_exception();
    }
    std::fflush(stdout);
    if (!failure) {
        exitEventLoop(0);
        co_return;
    }
    std::string line = "SELF TEST FAILED: ";
    line += describe(failure);
    line += '\n';
    writeAll(STDERR_FILENO, line);
    exitEventLoop(1);
}

}  // namespace

bool SelfTestLauncher::isRequested(std::span<char* const> arguments)
{
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] && std::string_view(arguments[i]) == "--self-test")
            return true;
    }
    return false;
}

void SelfTestLauncher::start()
{
    task_ = runAndExit();
}

}  // namespace tarvo
