#include "WaylandDesktop.h"

#include "support/DesktopBed.h"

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
    WaylandDesktop desktop;
    desktop.folder_ = folder.toStdString();
    desktop.environment_ = DesktopBed(desktop.folder_).environment();
    return desktop;
}

int WaylandDesktop::run(const QString& program, const QStringList& arguments) const
{
    QProcess process;
    process.setProcessEnvironment(environment_);
    process.start(program, arguments);
    if (!process.waitForFinished(30000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

std::unique_ptr<QProcess> WaylandDesktop::start(const QString& program, const QStringList& arguments) const
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment_);
    process->start(program, arguments);
    process->waitForStarted();
    return process;
}

int WaylandDesktop::dialogCount() const
{
    std::ifstream log(folder_ / "chooser.log");
    int count = 0;
    for (std::string line; std::getline(log, line);)
        ++count;
    return count;
}

void WaylandDesktop::setDeclining(bool declining) const
{
    const auto flag = folder_ / "decline";
    if (declining)
        std::ofstream(flag).put('\n');
    else
        std::filesystem::remove(flag);
}

int WaylandDesktop::portalBackendPid() const
{
    const QByteArray config = QByteArray::fromStdString((folder_ / "xdpw.conf").string());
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
