#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <memory>
#include <optional>

namespace tarvo::test {

// One of the headless Wayland desktops scripts/test starts (tests/wayland/testbed.sh), named
// by an environment variable: its session's environment, its dialog log and its processes.
class WaylandDesktop {
public:
    // None when the variable is not set (the test is then skipped with a note).
    static std::optional<WaylandDesktop> fromVariable(const char* variable);
    // The desktop tests/wayland/testbed.sh started in `folder`.
    static WaylandDesktop inFolder(const std::filesystem::path& folder);

    const std::filesystem::path& folder() const { return folder_; }
    // This process's environment with the desktop's session on top; the sound server stays
    // the one scripts/test started.
    QProcessEnvironment environment() const { return environment_; }
    // For what this copy runs from now on.
    void setVariable(const QString& name, const QString& value) { environment_.insert(name, value); }

    // Runs a program inside the session and waits for it; its exit code.
    int run(const QString& program, const QStringList& arguments) const;
    // Starts a program inside the session; it is stopped when the handle goes.
    std::unique_ptr<QProcess> start(const QString& program, const QStringList& arguments) const;

    // How many times the desktop's source dialog ran; declining makes it answer "no".
    int dialogCount() const;
    void setDeclining(bool declining) const;
    // The process id of the portal backend that serves the screen casts (0 when none runs).
    int portalBackendPid() const;

private:
    std::filesystem::path folder_;
    QProcessEnvironment environment_;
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
