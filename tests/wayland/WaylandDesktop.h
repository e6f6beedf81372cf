#pragma once

#include "support/DesktopBed.h"

#include <QProcess>

#include <optional>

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

// Stops a process started for a test (terminate, then kill) and waits for it.
void stopProcess(QProcess& process);

}  // namespace tarvo::test
