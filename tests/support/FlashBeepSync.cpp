#include "FlashBeepSync.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tarvo::test {

double nearestTime(const std::vector<double>& times, double to)
{
    return *std::min_element(times.begin(), times.end(),
                             [&](double a, double b) { return std::abs(a - to) < std::abs(b - to); });
}

// The shift that pairs the most recorded flashes with drawn ones, roughly; then the median
// distance of those pairs.
double fileOrigin(const std::vector<double>& flashes, const std::vector<FlashBeepSource::Event>& events)
{
    if (flashes.empty() || events.empty())
        throw std::invalid_argument("fileOrigin needs flashes and events");
    std::vector<double> drawn;
    for (const auto& e : events)
        drawn.push_back(seconds(e.flashNs));
    const auto pairedWith = [&](double origin) {
        std::vector<double> shifts;
        for (const double f : flashes)
            if (const double d = nearestTime(drawn, f + origin); std::abs(d - (f + origin)) < 0.1)
                shifts.push_back(d - f);
        return shifts;
    };
    std::vector<double> best;
    for (const double candidate : drawn)
        if (auto shifts = pairedWith(candidate - flashes.front()); shifts.size() > best.size())
            best = std::move(shifts);
    std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(best.size() / 2), best.end());
    return best[best.size() / 2];
}

std::vector<BeepOffset> beepOffsets(const std::vector<double>& flashes, const std::vector<double>& beeps,
                                    const std::vector<FlashBeepSource::Event>& events, double origin,
                                    std::optional<std::size_t> output)
{
    std::vector<BeepOffset> offsets;
    for (const double flash : flashes) {
        const auto event = std::min_element(events.begin(), events.end(), [&](const auto& a, const auto& b) {
            return std::abs(seconds(a.flashNs) - origin - flash) < std::abs(seconds(b.flashNs) - origin - flash);
        });
        if (output && event->output != *output)
            continue;
        // The source draws a flash a moment after its beep is heard (a millisecond on a quiet
        // machine, more on a busy one); that much of their distance is the source's.
        const double drawnAfterBeep = seconds(event->flashNs - event->beepNs);
        offsets.push_back(
            BeepOffset{flash, event->output, drawnAfterBeep, nearestTime(beeps, flash) - flash + drawnAfterBeep});
    }
    return offsets;
}

}  // namespace tarvo::test
