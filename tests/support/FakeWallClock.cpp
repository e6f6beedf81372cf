/*
 * Adds a movable offset to the system clock and rings due alarms from the Qt event loop, so
 * nothing rings unless that loop runs. Each alarm is shared between the clock's list and the
 * handle given to the caller, and its `live` flag is how dropping the handle cancels it.
 */
#include "support/FakeWallClock.h"

#include <algorithm>

namespace tarvo::test {

struct FakeWallClock::Alarm {
    TimePoint at;
    std::function<void()> ring;
    bool live = true;
};

class FakeWallClock::Handle : public WallAlarm {
public:
    explicit Handle(std::shared_ptr<Alarm> alarm) : alarm_(std::move(alarm)) {}
    ~Handle() override { alarm_->live = false; }

private:
    std::shared_ptr<Alarm> alarm_;
};

FakeWallClock::FakeWallClock()
{
    poll_.setInterval(5);
    QObject::connect(&poll_, &QTimer::timeout, [this] { ringDue(); });
    poll_.start();
}

FakeWallClock::~FakeWallClock() = default;

WallClock::TimePoint FakeWallClock::now() const { return std::chrono::system_clock::now() + offset_; }

std::unique_ptr<WallAlarm> FakeWallClock::alarmAt(TimePoint at, std::function<void()> ring)
{
    auto alarm = std::make_shared<Alarm>(Alarm{at, std::move(ring)});
    alarms_.push_back(alarm);
    return std::make_unique<Handle>(alarm);
}

void FakeWallClock::jump(std::chrono::system_clock::duration by)
{
    offset_ += by;
    // Rung from the event loop, as a real alarm rings after a clock change.
    QTimer::singleShot(0, &poll_, [this] { ringDue(); });
}

int FakeWallClock::alarmsArmed() const
{
    // Cancelled alarms stay listed until the next ringDue, so they are left out here.
    return static_cast<int>(std::count_if(alarms_.begin(), alarms_.end(), [](const auto& a) { return a->live; }));
}

void FakeWallClock::ringDue()
{
    const TimePoint time = now();
    std::vector<std::shared_ptr<Alarm>> due;
    // Due alarms leave the list before the first one rings, because a callback may call alarmAt
    // and change alarms_.
    std::erase_if(alarms_, [&](const std::shared_ptr<Alarm>& alarm) {
        if (!alarm->live)
            return true;
        if (alarm->at > time)
            return false;
        due.push_back(alarm);
        return true;
    });
    for (const auto& alarm : due) {
        // Tested again because an earlier callback in this pass may have dropped this alarm's
        // handle.
        if (alarm->live) {
            alarm->live = false;
            alarm->ring();
        }
    }
}

}  // namespace tarvo::test
