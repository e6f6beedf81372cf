#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <optional>

namespace tarvo::test {

// The session of a headless desktop scripts/test started (tests/desktops/, tests/wayland/),
// read from its folder's env.sh, and what tests do on it from outside: pointer clicks and key
// presses as a user's, and the restore token that gets past the desktop's chooser.
class DesktopBed {
public:
    // None when the variable naming the folder is not set (the test is then skipped).
    static std::optional<DesktopBed> fromVariable(const char* variable);
    explicit DesktopBed(std::filesystem::path folder);

    const std::filesystem::path& folder() const { return folder_; }
    // This process's environment with the desktop's session on top; the sound server stays
    // the one scripts/test started.
    QProcessEnvironment environment() const { return environment_; }
    // For what this copy runs from now on.
    void setVariable(const QString& name, const QString& value) { environment_.insert(name, value); }

    // Runs a program inside the session and waits for it; its exit code (-1: did not end).
    int run(const QString& program, const QStringList& arguments, int timeoutMs = 30000) const;
    // Starts a program inside the session; the caller stops it (stopProcess).
    std::unique_ptr<QProcess> start(const QString& program, const QStringList& arguments) const;

    // GNOME: the actions of tests/desktops/mutter_input.py ("move:X,Y", "click", "key:Tab").
    bool mutterInput(const QStringList& actions) const;
    // KDE Plasma: the actions of the bed's kfakeinput ("down:29", "key:19", "move:X,Y", "click").
    bool kwinInput(const QStringList& actions) const;
    // KDE Plasma: seeds a restore token for the window of `appId` into the permission store, so
    // that a window recording with that token shows no chooser; the window's size without kwin's
    // frame, none when there is no such window (tests/desktops/kwin_window_id.py,
    // kde_seed_window.py).
    std::optional<QSize> seedKdeWindowToken(const QString& appId, const QString& token) const;
    // A screenshot of the whole screen as PNG (gnome-shell's or kwin's own; grim elsewhere).
    bool screenshot(const QString& file) const;

    // The restore token scripts/test seeded into the GNOME and KDE desktops' permission stores
    // for their screens (TARVO_BED_RESTORE_TOKEN); empty when none.
    static QString seededToken();
    // Writes `token` where tarvo-capture keeps its portal restore token, in the settings folder
    // that is its XDG_CONFIG_HOME: a start with it shows no chooser.
    static void writeRestoreToken(const QString& settingsFolder, const QString& token, bool window = false);

private:
    std::filesystem::path folder_;
    QProcessEnvironment environment_;
};

// Stops a process started for a test (terminate, then kill) and waits for it.
void stopBedProcess(QProcess& process);

// How a `tarvo-capture record` ended, and the file it saved.
struct Recording {
    int exitCode = -1;
    QString out;
    QString err;
    std::optional<std::filesystem::path> file;
};

// `tarvo-capture record` on a desktop, without a countdown, with `options` after the
// arguments of each start, in its own settings folder (its XDG_CONFIG_HOME: the portal's
// restore tokens are kept there) and output folder.
class BedRecording {
public:
    BedRecording(const DesktopBed& bed, QString settings, QStringList options);

    std::unique_ptr<QProcess> start(QStringList arguments) const;
    // Waits for the end (stops it after `timeoutMs`).
    Recording finish(QProcess& process, int timeoutMs = 60000) const;
    Recording run(const QStringList& arguments) const;
    QString output() const { return output_.path(); }

private:
    const DesktopBed& bed_;
    QString settings_;
    QStringList options_;
    QTemporaryDir output_;
};

// Waits until the process printed `text` on its standard output (kept in `seen`).
bool waitForOutput(QProcess& process, const QString& text, QByteArray& seen, int timeoutMs = 30000);

}  // namespace tarvo::test
