#pragma once

#include <string>
#include <vector>
#include <sys/types.h>

namespace tarvo::bench {

// An Xvfb of the benchmark's own, so that what is recorded is known and nothing else draws on
// it. Stopped with the object.
class PrivateDisplay {
public:
    PrivateDisplay(int width, int height);
    ~PrivateDisplay();
    PrivateDisplay(const PrivateDisplay&) = delete;
    PrivateDisplay& operator=(const PrivateDisplay&) = delete;

    const std::string& name() const { return name_; }  // ":N"
    int width() const { return width_; }
    int height() const { return height_; }

private:
    pid_t server_ = -1;
    std::string name_;
    int width_;
    int height_;
};

// Continuous motion on a display: screen-like text scrolling `rate` times a second over the
// whole screen, or only in an area of `areaWidth` × `areaHeight` in its middle while the rest
// stands still (typing, a small video), the pointer resting in the middle. Runs in a process
// of its own (this executable started with --motion), so its work is not counted as the
// recorder's.
class ScreenMotion {
public:
    ScreenMotion(const PrivateDisplay& display, int rate, int areaWidth = 0, int areaHeight = 0);
    ~ScreenMotion();
    ScreenMotion(const ScreenMotion&) = delete;
    ScreenMotion& operator=(const ScreenMotion&) = delete;

private:
    pid_t process_ = -1;
};

// The body of that process: draws on $DISPLAY until it is terminated; an area of 0 × 0 is the
// whole screen.
int runScreenMotion(int rate, int areaWidth, int areaHeight);

// Starts `arguments` with DISPLAY set to `display` (when given), its output and errors into
// `stdoutFd` (when not -1), `extraFd` as its descriptor 3.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& display, int stdoutFd, int extraFd = -1);

// Runs `arguments` with DISPLAY set to `display` (when given), its output and errors in `output`.
struct ChildRun {
    int status = -1;       // exit status, -1 when it did not exit normally
    double cpuSeconds = 0; // user + system time of the child
    double wallSeconds = 0;
};
ChildRun runChild(const std::vector<std::string>& arguments, const std::string& display, const std::string& output);

}  // namespace tarvo::bench
