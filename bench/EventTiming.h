#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <chrono>
#include <functional>
#include <vector>

namespace tarvo::bench {

// An application that times the delivery of the events `measures` picks, in nanoseconds.
template <typename Application>
class TimingApplication : public Application {
public:
    using Application::Application;
    std::function<bool(QObject* receiver, QEvent* event)> measures;
    std::vector<double> nanoseconds;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (!measures || !measures(receiver, event))
            return Application::notify(receiver, event);
        QElapsedTimer clock;
        clock.start();
        const bool handled = Application::notify(receiver, event);
        nanoseconds.push_back(static_cast<double>(clock.nsecsElapsed()));
        return handled;
    }

    // The times so far in `unit` (1e3 for microseconds, 1e6 for milliseconds), and none kept.
    std::vector<double> take(double unit)
    {
        std::vector<double> times;
        times.reserve(nanoseconds.size());
        for (const double t : nanoseconds)
            times.push_back(t / unit);
        nanoseconds.clear();
        return times;
    }
};

// Runs the event loop for a while.
inline void runFor(std::chrono::milliseconds duration)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < duration.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

}  // namespace tarvo::bench
