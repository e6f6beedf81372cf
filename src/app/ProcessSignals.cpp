/*
 * Carries Unix signals into the Qt event loop: the handler writes the signal's number to a pipe,
 * and a socket notifier has drain() read it and emit the matching Qt signal. The pipe is
 * process-wide and outlives the object, so a later instance reuses it.
 */
#include "app/ProcessSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace tarvo {

namespace {

int signalPipe[2] = {-1, -1};
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR2};

void onSignal(int number)
{
    const int saved = errno;  // a handler must leave errno as it found it
    const unsigned char byte = static_cast<unsigned char>(number);
    // write() may be called from a signal handler. The pipe does not block, so a full one drops
    // the byte instead of hanging the process.
    [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

ProcessSignals::ProcessSignals(QObject* parent)
    : QObject(parent)
{
    // Without a pipe no handler is installed, and the signals keep their previous effect.
    if (signalPipe[0] < 0 && ::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    notifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &ProcessSignals::drain);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals)
        sigaction(number, &action, nullptr);
}

ProcessSignals::~ProcessSignals()
{
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    for (int number : kSignals)
        sigaction(number, &action, nullptr);
}

void ProcessSignals::drain()
{
    unsigned char byte = 0;
    // Empties the pipe until read() finds nothing; a byte of 15, SIGTERM, becomes
    // quitRequested(15).
    while (::read(signalPipe[0], &byte, 1) == 1) {
        if (byte == SIGUSR2)
            emit pauseToggleRequested();
        else
            emit quitRequested(byte);
    }
}

}  // namespace tarvo
