#include "platform/desktop/SystemWallClock.h"

#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdint>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tarvo {

namespace {

class TimerFdAlarm : public WallAlarm {
public:
    TimerFdAlarm(WallClock::TimePoint at, std::function<void()> ring) : at_(at), ring_(std::move(ring))
    {
        fd_ = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        if (fd_ < 0) {
            // No timerfd (a sandbox without it): a once-a-second look at the clock still finds
            // the time, jumps and wakes included.
            poll_.setInterval(1000);
            QObject::connect(&poll_, &QTimer::timeout, [this] { ringIfDue(); });
            poll_.start();
            QTimer::singleShot(0, &poll_, [this] { ringIfDue(); });
            return;
        }
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { onReadable(); });
        arm();
    }

    ~TimerFdAlarm() override
    {
        notifier_.reset();
        if (fd_ >= 0)
            ::close(fd_);
    }

private:
    void arm()
    {
        const auto since = at_.time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        itimerspec expiry{};
        expiry.it_value.tv_sec = static_cast<time_t>(seconds.count());
        expiry.it_value.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
        if (expiry.it_value.tv_sec <= 0 && expiry.it_value.tv_nsec <= 0)
            expiry.it_value.tv_nsec = 1;  // zero would disarm it
        // Cancelled on a clock set: the read then fails with ECANCELED and the alarm is armed
        // again, so a time set past `at` rings at once.
        timerfd_settime(fd_, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &expiry, nullptr);
    }

    void onReadable()
    {
        uint64_t expirations = 0;
        const ssize_t n = ::read(fd_, &expirations, sizeof expirations);
        if (n < 0 && errno == ECANCELED)
            arm();
        ringIfDue();
    }

    void ringIfDue()
    {
        if (rung_ || std::chrono::system_clock::now() < at_)
            return;
        rung_ = true;
        poll_.stop();
        if (notifier_)
            notifier_->setEnabled(false);
        ring_();  // may destroy this alarm: nothing after it
    }

    WallClock::TimePoint at_;
    std::function<void()> ring_;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer poll_;
    bool rung_ = false;
};

}  // namespace

WallClock::TimePoint SystemWallClock::now() const { return std::chrono::system_clock::now(); }

std::unique_ptr<WallAlarm> SystemWallClock::alarmAt(TimePoint at, std::function<void()> ring)
{
    return std::make_unique<TimerFdAlarm>(at, std::move(ring));
}

}  // namespace tarvo
