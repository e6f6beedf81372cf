#include "WaylandDesktop.h"

#include <QDir>
#include <QFile>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tarvo::test {

std::optional<WaylandDesktop> WaylandDesktop::fromVariable(const char* variable)
{
    const QString folder = qEnvironmentVariable(variable);
    if (folder.isEmpty())
        return std::nullopt;
    return inFolder(folder.toStdString());
}

WaylandDesktop WaylandDesktop::inFolder(const std::filesystem::path& path)
{
    const QString folder = QString::fromStdString(path.string());
    WaylandDesktop desktop;
    desktop.folder_ = path;
    // env.sh is shell: let a shell read it and list the result.
    QProcess shell;
    shell.start(QStringLiteral("bash"),
                {QStringLiteral("-c"), QStringLiteral(". '%1/env.sh' && env -0").arg(folder)});
    shell.waitForFinished(10000);
    desktop.environment_ = QProcessEnvironment::systemEnvironment();
    desktop.environment_.remove(QStringLiteral("DISPLAY"));
    for (const QByteArray& entry : shell.readAllStandardOutput().split('\0')) {
        const int equals = entry.indexOf('=');
        if (equals > 0)
            desktop.environment_.insert(QString::fromUtf8(entry.left(equals)), QString::fromUtf8(entry.mid(equals + 1)));
    }
    // The desktop has no sound server of its own; the tests' one is reached by its socket.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        desktop.environment_.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:%1/pulse/native").arg(runtime));
    desktop.environment_.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return desktop;
}

OwnWaylandDesktop::OwnWaylandDesktop()
{
    char pattern[] = "/tmp/tarvo-own-desktop.XXXXXX";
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
        desktop_ = WaylandDesktop::inFolder(folder_ / "bed");
}

OwnWaylandDesktop::~OwnWaylandDesktop()
{
    if (folder_.empty())
        return;
    QProcess::execute(QStringLiteral(TARVO_TESTBED), {QStringLiteral("down"), QString::fromStdString((folder_ / "bed").string())});
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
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

void stopProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

}  // namespace tarvo::test
