/*
 * Starts programs inside a headless desktop session and records with tarvo-capture there. The
 * session's environment is read once, when a DesktopBed is built, and handed to each process run
 * or started through it; input, screenshots and token seeding are such runs, judged by exit code.
 * BedRecording adds a settings folder and a temporary output folder: start launches the recorder,
 * finish waits for it and collects exit code, output and file.
 */
#include "support/DesktopBed.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSettings>

namespace tarvo::test {

namespace {

// Where the desktops' helper scripts lie: beside the bed scripts in the source tree.
QString desktopsFolder() { return QStringLiteral(TARVO_DESKTOPS_DIR); }

}  // namespace

std::optional<DesktopBed> DesktopBed::fromVariable(const char* variable)
{
    const QString folder = qEnvironmentVariable(variable);
    if (folder.isEmpty())
        return std::nullopt;
    return DesktopBed(folder.toStdString());
}

DesktopBed::DesktopBed(std::filesystem::path folder) : folder_(std::move(folder))
{
    // env.sh is shell: let a shell read it and list the result.
    QProcess shell;
    // The folder travels as $0, so odd characters in it need no quoting. With && nothing is listed
    // when env.sh fails, and -0 ends entries with NUL so that values may contain line breaks.
    shell.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral(". \"$0/env.sh\" && env -0"),
                                         QString::fromStdString(folder_.string())});
    shell.waitForFinished(10000);
    environment_ = QProcessEnvironment::systemEnvironment();
    // The loop below only adds or overwrites, so DISPLAY has to go first to stay out when the
    // shell does not list it.
    environment_.remove(QStringLiteral("DISPLAY"));
    for (const QByteArray& entry : shell.readAllStandardOutput().split('\0')) {
        // Splits at the first '=': A=b=c gives A and b=c. The empty piece after the last NUL has
        // none and is skipped.
        const int equals = entry.indexOf('=');
        if (equals > 0)
            environment_.insert(QString::fromUtf8(entry.left(equals)), QString::fromUtf8(entry.mid(equals + 1)));
    }
    // The desktop has no sound server of its own; the tests' one is reached by its socket.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    // Set after the loop so that it wins over a value from env.sh: with /run/user/1000 it becomes
    // unix:/run/user/1000/pulse/native.
    if (!runtime.isEmpty())
        environment_.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:%1/pulse/native").arg(runtime));
    // Qt's platform is the test's choice, not the desktop's default.
    environment_.remove(QStringLiteral("QT_QPA_PLATFORM"));
}

int DesktopBed::run(const QString& program, const QStringList& arguments, int timeoutMs) const
{
    QProcess process;
    process.setProcessEnvironment(environment_);
    process.start(program, arguments);
    // A program that cannot be started also ends up here; a crash gives -1 below.
    if (!process.waitForFinished(timeoutMs)) {
        stopBedProcess(process);
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

std::unique_ptr<QProcess> DesktopBed::start(const QString& program, const QStringList& arguments) const
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(environment_);
    process->start(program, arguments);
    process->waitForStarted();
    return process;
}

bool DesktopBed::mutterInput(const QStringList& actions) const
{
    return run(desktopsFolder() + QStringLiteral("/mutter_input.py"), actions) == 0;
}

std::optional<QSize> DesktopBed::seedKdeWindowToken(const QString& appId, const QString& token) const
{
    // KWin names the window by an id of its own, new for each window.
    auto lookup = start(desktopsFolder() + QStringLiteral("/kwin_window_id.py"),
                        {QString::fromStdString(folder_.string()), appId});
    if (!lookup->waitForFinished(15000) || lookup->exitCode() != 0) {
        stopBedProcess(*lookup);
        return std::nullopt;
    }
    // "{id} width height"
    const QStringList found = QString::fromUtf8(lookup->readAllStandardOutput()).simplified().split(QLatin1Char(' '));
    // Empty output splits into one empty string, so the count catches it too. Sizes are parsed as
    // doubles, so one with decimals is accepted; the cast cuts them off.
    if (found.size() != 3 || run(desktopsFolder() + QStringLiteral("/kde_seed_window.py"), {token, found[0]}) != 0)
        return std::nullopt;
    return QSize(static_cast<int>(found[1].toDouble()), static_cast<int>(found[2].toDouble()));
}

bool DesktopBed::kwinInput(const QStringList& actions) const
{
    return run(QString::fromStdString((folder_ / "kfakeinput").string()), actions) == 0;
}

bool DesktopBed::screenshot(const QString& file) const
{
    const QString desktop = environment_.value(QStringLiteral("XDG_CURRENT_DESKTOP"));
    if (desktop == QStringLiteral("GNOME"))
        return run(desktopsFolder() + QStringLiteral("/shell_shot.py"), {file}) == 0;
    if (desktop == QStringLiteral("KDE"))
        return run(desktopsFolder() + QStringLiteral("/kwin_shot.py"), {file}) == 0;
    return run(QStringLiteral("grim"), {file}) == 0;
}

QString DesktopBed::seededToken() { return qEnvironmentVariable("TARVO_BED_RESTORE_TOKEN"); }

void DesktopBed::writeRestoreToken(const QString& settingsFolder, const QString& token, bool window)
{
    // tarvo-capture's settings: QSettings' native file under XDG_CONFIG_HOME.
    QDir().mkpath(settingsFolder + QStringLiteral("/tarvo-capture"));
    QSettings settings(settingsFolder + QStringLiteral("/tarvo-capture/tarvo-capture.conf"), QSettings::NativeFormat);
    settings.setValue(window ? QStringLiteral("portalRestoreToken/window") : QStringLiteral("portalRestoreToken/monitor"),
                      token);
    // Writes the file now, so a recorder started next finds the token.
    settings.sync();
}

void stopBedProcess(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    // A polite request first, so the process can finish its work; kill cannot be ignored. The two
    // waits add up to ten seconds at most.
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

// The bed is held by reference and must outlive this object.
BedRecording::BedRecording(const DesktopBed& bed, QString settings, QStringList options)
    : bed_(bed), settings_(std::move(settings)), options_(std::move(options))
{
}

std::unique_ptr<QProcess> BedRecording::start(QStringList arguments) const
{
    arguments.prepend(QStringLiteral("record"));
    arguments << QStringLiteral("--no-countdown") << options_ << QStringLiteral("--folder") << output_.path();
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = bed_.environment();
    // Overrides any value from the bed, so the recorder looks for its restore tokens in this
    // settings folder.
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), settings_);
    process->setProcessEnvironment(environment);
    process->start(QStringLiteral(TARVO_CAPTURE_EXE), arguments);
    process->waitForStarted();
    return process;
}

Recording BedRecording::finish(QProcess& process, int timeoutMs) const
{
    // waitForFinished is also false for a process that has already ended; stopBedProcess then
    // returns at once and the results are still read.
    if (!process.waitForFinished(timeoutMs))
        stopBedProcess(process);
    Recording result{process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                     QString::fromUtf8(process.readAllStandardOutput()),
                     QString::fromUtf8(process.readAllStandardError()), std::nullopt};
    // The file lies in the temporary folder that goes away with this object. With several .mp4
    // files the last one listed wins, in no set order.
    for (const auto& entry : std::filesystem::directory_iterator(output_.path().toStdString()))
        if (entry.path().extension() == ".mp4")
            result.file = entry.path();
    return result;
}

Recording BedRecording::run(const QStringList& arguments) const
{
    auto process = start(arguments);
    return finish(*process);
}

bool waitForOutput(QProcess& process, const QString& text, QByteArray& seen, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        // Output from earlier calls stays in seen, so text printed before this call counts.
        // Decoding it whole each time lets a character split between two reads match once
        // complete.
        if (QString::fromUtf8(seen).contains(text))
            return true;
        process.waitForReadyRead(100);
        seen += process.readAllStandardOutput();
    }
    return QString::fromUtf8(seen).contains(text);
}

}  // namespace tarvo::test
