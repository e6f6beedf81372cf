#pragma once

#include "support/DesktopBed.h"

#include <QProcess>

#include <filesystem>
#include <optional>
#include <string>

namespace tarvo::test {

// One of the headless sway desktops scripts/test starts (tests/wayland/testbed.sh), named by an
// environment variable: its session (DesktopBed), its dialog log and its processes.
class WaylandDesktop : public DesktopBed {
public:
    // None when the variable is not set (the test is then skipped with a note).
    static std::optional<WaylandDesktop> fromVariable(const char* variable);
    using DesktopBed::DesktopBed;

    // How many times the desktop's source dialog ran; declining makes it answer "no".
    int dialogCount() const;
    void setDeclining(bool declining) const;
    // The process id of the portal backend that serves the screen casts (0 when none runs).
    int portalBackendPid() const;
};

// A desktop of the test's own, for a test that changes its outputs: started in a new folder,
// stopped and removed with the object.
class OwnWaylandDesktop {
public:
    OwnWaylandDesktop();
    ~OwnWaylandDesktop();
    OwnWaylandDesktop(const OwnWaylandDesktop&) = delete;
    OwnWaylandDesktop& operator=(const OwnWaylandDesktop&) = delete;

    // None when the desktop did not start (its log says why).
    const std::optional<WaylandDesktop>& desktop() const { return desktop_; }
    const std::string& log() const { return log_; }

private:
    std::filesystem::path folder_;
    std::optional<WaylandDesktop> desktop_;
    std::string log_;
};

// Stops a process started for a test (terminate, then kill) and waits for it.
void stopProcess(QProcess& process);

}  // namespace tarvo::test
