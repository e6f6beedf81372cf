#pragma once

#include "platform/WallClock.h"

#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

namespace tarvo::test {

// The system's clock moved at will: set forwards or back as NTP or the user would, or carried
// over a suspend, when the wall clock runs on and the monotonic one does not. Its alarms ring
// when it reaches their time however it got there. Main thread only.
class FakeWallClock : public WallClock {
public:
    FakeWallClock();
    ~FakeWallClock() override;

    TimePoint now() const override;
    std::unique_ptr<WallAlarm> alarmAt(TimePoint at, std::function<void()> ring) override;

    // The clock is set this far forwards (or back, when negative).
    void jump(std::chrono::system_clock::duration by);
    // The machine sleeps this long and wakes: as a jump, to whoever reads the wall clock.
    void sleepThrough(std::chrono::system_clock::duration length) { jump(length); }

    int alarmsArmed() const;

private:
    struct Alarm;
    class Handle;
    void ringDue();

    std::chrono::system_clock::duration offset_{0};
    std::vector<std::shared_ptr<Alarm>> alarms_;
    // The clock runs on by itself too: alarms are looked at as time passes.
    QTimer poll_;
};

}  // namespace tarvo::test
