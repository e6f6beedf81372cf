/*
 * Finds or starts a headless desktop and talks to it through files in its folder: a log whose
 * lines are counted, a flag file, and a config path that identifies its portal backend.
 * OwnWaylandDesktop runs the testbed script's "up" on a "bed" subfolder of a fresh temporary
 * folder, and its destructor runs "down" on the same path before deleting it.
 */
#include "WaylandDesktop.h"

#include <QDir>
#include <QFile>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tarvo::test {

std::optional<WaylandDesktop> WaylandDesktop::fromVariable(const char* variable)
{
    const QString folder = qEnvironmentVariable(variable);
    if (folder.isEmpty())
        return std::nullopt;
    return WaylandDesktop(folder.toStdString());
}

OwnWaylandDesktop::OwnWaylandDesktop()
{
    char pattern[] = "/tmp/tarvo-own-desktop.XXXXXX";
    // mkdtemp fills in the X's in place, so the pattern is a writable array. On failure folder_
    // stays empty, which tells the destructor there is nothing to stop or remove.
    if (!::mkdtemp(pattern))
        return;
    folder_ = pattern;
    // The desktop runs as another user, who must reach into the folder.
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all | std::filesystem::perms::group_read
                                              | std::filesystem::perms::group_exec | std::filesystem::perms::others_read
                                              | std::filesystem::perms::others_exec);
    QProcess up;
    up.setProcessChannelMode(QProcess::MergedChannels);
    up.start(QStringLiteral(TARVO_TESTBED), {QStringLiteral("up"), QString::fromStdString((folder_ / "bed").string())});
    up.waitForFinished(60000);
    log_ = up.readAll().toStdString();
    if (up.exitStatus() == QProcess::NormalExit && up.exitCode() == 0)
        desktop_.emplace(folder_ / "bed");
}

OwnWaylandDesktop::~OwnWaylandDesktop()
{
    if (folder_.empty())
        return;
    // Runs even when "up" failed, so that whatever it had started is stopped while its folder
    // still exists.
    QProcess::execute(QStringLiteral(TARVO_TESTBED), {QStringLiteral("down"), QString::fromStdString((folder_ / "bed").string())});
    // With an error code remove_all reports a failure instead of throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

int WaylandDesktop::dialogCount() const
{
    // A log that can't be opened counts as 0.
    std::ifstream log(folder() / "chooser.log");
    int count = 0;
    for (std::string line; std::getline(log, line);)
        ++count;
    return count;
}

void WaylandDesktop::setDeclining(bool declining) const
{
    const auto flag = folder() / "decline";
    if (declining)
        std::ofstream(flag).put('\n');
    else
        std::filesystem::remove(flag);
}

int WaylandDesktop::portalBackendPid() const
{
    const QByteArray config = QByteArray::fromStdString((folder() / "xdpw.conf").string());
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool isPid = false;
        const int pid = entry.toInt(&isPid);
        if (!isPid)
            continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly))
            continue;
        // The arguments are separated by NUL bytes, which QByteArray searches past. The config
        // path tells this desktop's backend from another desktop's.
        const QByteArray text = cmdline.readAll();
        if (text.contains("xdg-desktop-portal-wlr") && text.contains(config))
            return pid;
    }
    return 0;
}

void stopProcess(QProcess& process) { stopBedProcess(process); }

}  // namespace tarvo::test
