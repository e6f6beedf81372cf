#include "WaylandDesktop.h"

#include <QDir>
#include <QFile>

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

int WaylandDesktop::dialogCount() const
{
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
        const QByteArray text = cmdline.readAll();
        if (text.contains("xdg-desktop-portal-wlr") && text.contains(config))
            return pid;
    }
    return 0;
}

void stopProcess(QProcess& process) { stopBedProcess(process); }

}  // namespace tarvo::test
