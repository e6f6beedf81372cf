// The real tarvo-capture, as a user starts, reopens, ends and installs it: processes on an X
// server of the test's own (with openbox, for minimising and activating), with a private home
// and runtime folder so the instance socket and the settings are the test's alone.

#include "desktop/PrivateBus.h"
#include "platform/AssetReader.h"
#include "platform/ffmpeg/FFmpegServices.h"
#include "platform/ffmpeg/MovieFinaliser.h"
#include "x11/PrivateXServer.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QThread::msleep(50);
    }
    return true;
}

QString run(const QString& program, const QStringList& arguments, int* exitCode = nullptr)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(30000);
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

// The mapped windows of the application on the current DISPLAY (its own class, WM_CLASS).
QStringList visibleWindows()
{
    return run("xdotool", {"search", "--onlyvisible", "--classname", "tarvo-capture"}).split('\n', Qt::SkipEmptyParts);
}

// A home, a runtime folder and the session's services of the test's own.
class PrivateSession {
public:
    PrivateSession()
        : runtime_(home_.filePath("runtime"))
    {
        QDir().mkpath(runtime_);
        ::chmod(runtime_.toLocal8Bit().constData(), 0700);
        environment_ = QProcessEnvironment::systemEnvironment();  // DISPLAY: the private server
        // The sound server scripts/test started lives in the original runtime folder.
        const QString pulse = environment_.value("XDG_RUNTIME_DIR") + "/pulse/native";
        if (QFile::exists(pulse)) {
            environment_.insert("PULSE_SERVER", "unix:" + pulse);
            haveSound_ = true;
        }
        environment_.insert("HOME", home_.path());
        environment_.insert("XDG_CONFIG_HOME", home_.filePath(".config"));
        environment_.insert("XDG_RUNTIME_DIR", runtime_);
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER", "QT_QPA_PLATFORM"})
            environment_.remove(name);
    }

    // A session bus for the processes launched from now on.
    void useBus(const tarvo::PrivateBus& bus)
    {
        environment_.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromStdString(bus.address()));
    }

    std::unique_ptr<QProcess> launch(const QStringList& arguments = {}) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment_);
        process->start(QStringLiteral(TARVO_CAPTURE_EXE), arguments);
        process->waitForStarted();
        return process;
    }

    QString instanceFile(const char* suffix) const
    {
        return QDir(runtime_).filePath(QStringLiteral("tarvo-capture-%1.%2").arg(::getuid()).arg(suffix));
    }
    fs::path recordings() const { return fs::path(home_.filePath("Videos").toStdString()) / "Tarvo录屏"; }
    bool haveSound() const { return haveSound_; }

private:
    QTemporaryDir home_;
    QString runtime_;
    QProcessEnvironment environment_;
    bool haveSound_ = false;
};

int exitCodeOf(QProcess& process, std::chrono::milliseconds timeout = 60s)
{
    if (!process.waitForFinished(static_cast<int>(timeout.count())))
        return -2;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// The movies in `folder`.
std::vector<fs::path> moviesIn(const fs::path& folder)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        found.push_back(it->path());
    return found;
}

// What the recording's marker says, read without changing the file.
tarvo::ffmpeg::RecordingState recordingState(const fs::path& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return tarvo::ffmpeg::RecordingState::notOurs;
    const auto state = tarvo::ffmpeg::recordingStateOf(fd);
    ::close(fd);
    return state;
}

class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("xdotool").isEmpty())
            GTEST_SKIP() << "needs xdotool";
        server_ = std::make_unique<tarvo::testing::PrivateXServer>(true);
        if (!server_->isRunning())
            GTEST_SKIP() << "needs Xvfb and openbox";
    }

    // Launches the application in a private session and starts a recording in its window with
    // Ctrl+Shift+R; `file_` is the recording's file once it is there (after the three-second
    // countdown). Skips the test without a sound server.
    void launchAndRecord()
    {
        session_ = std::make_unique<PrivateSession>();
        if (!session_->haveSound())
            GTEST_SKIP() << "needs the PulseAudio server of scripts/test (sound is recorded by default)";
        app_ = session_->launch();
        ASSERT_TRUE(waitFor([] { return visibleWindows().size() == 1; }, 30s)) << appOutput();
        run("xdotool", {"windowactivate", "--sync", visibleWindows().front()});
        run("xdotool", {"key", "--clearmodifiers", "ctrl+shift+r"});
        waitFor([&] {
            if (const auto movies = moviesIn(session_->recordings()); !movies.empty())
                file_ = movies.front();
            return !file_.empty() || app_->state() != QProcess::Running;
        }, 30s);
        ASSERT_FALSE(file_.empty()) << appOutput();
    }

    std::string appOutput() const { return app_ ? app_->readAllStandardError().toStdString() : std::string(); }

    std::unique_ptr<tarvo::testing::PrivateXServer> server_;
    std::unique_ptr<PrivateSession> session_;
    std::unique_ptr<QProcess> app_;
    fs::path file_;
};

// A second launch hands over to the first: its minimised window comes back, no second window
// or recorder appears, and the second process ends with 0. Files left by an instance that died
// (its socket and lock) do not get in the way.
TEST_F(LaunchTest, SecondLaunchBringsTheRunningWindowForward)
{
    PrivateSession session;
    {
        // A socket nobody listens on any more, and a lock of a process that is gone.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = session.instanceFile("socket").toLocal8Bit();
        ASSERT_LT(static_cast<std::size_t>(path.size()), sizeof address.sun_path);
        std::copy(path.begin(), path.end(), address.sun_path);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
        QProcess gone;
        gone.start("true");
        const qint64 deadPid = gone.processId();
        gone.waitForFinished();
        QFile lock(session.instanceFile("lock"));
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        lock.write(QByteArray::number(deadPid) + "\ntarvo-capture\n\n");
    }

    auto first = session.launch();
    ASSERT_TRUE(waitFor([] { return visibleWindows().size() == 1; }, 30s)) << first->readAllStandardError().toStdString();
    const QString window = visibleWindows().front();
    run("xdotool", {"windowminimize", window});
    ASSERT_TRUE(waitFor([] { return visibleWindows().isEmpty(); }, 10s));

    auto second = session.launch();
    EXPECT_EQ(exitCodeOf(*second, 30s), 0) << second->readAllStandardError().toStdString();
    EXPECT_TRUE(waitFor([&] { return visibleWindows() == QStringList{window}; }, 10s)) << visibleWindows().join(' ').toStdString();
    EXPECT_EQ(first->state(), QProcess::Running);

    // Once more, with the window already shown: still one window, still one process.
    auto third = session.launch();
    EXPECT_EQ(exitCodeOf(*third, 30s), 0);
    EXPECT_EQ(visibleWindows(), QStringList{window});

    first->terminate();
    EXPECT_EQ(exitCodeOf(*first), 0) << first->readAllStandardError().toStdString();
    EXPECT_FALSE(QFile::exists(session.instanceFile("lock")));
}

// SIGTERM while the application records: the recording started with Ctrl+Shift+R in the
// window is stopped, its file finished, and only then does the process end, with 0.
TEST_F(LaunchTest, TerminatingDuringARecordingFinishesTheFileFirst)
{
    ASSERT_NO_FATAL_FAILURE(launchAndRecord());
    if (IsSkipped())
        return;
    QThread::msleep(2000);
    EXPECT_EQ(app_->state(), QProcess::Running);

    app_->terminate();
    ASSERT_EQ(exitCodeOf(*app_), 0) << appOutput();
    ASSERT_EQ(moviesIn(session_->recordings()), std::vector{file_});
    const auto asset = tarvo::ffmpeg::openAsset(file_);  // only a finished file has its index
    EXPECT_GT(asset->duration().seconds(), 1.5);
    EXPECT_EQ(asset->videoTracks().size(), 1u);
    EXPECT_EQ(asset->audioTracks().size(), 1u);
}

// The verbs from a terminal drive the window application, minimised and without a tray: a
// start with the window's settings, the refusals, and a toggle that stops and saves.
TEST_F(LaunchTest, TheVerbsDriveTheWindowApplication)
{
    const auto bus = tarvo::PrivateBus::start();
    if (!bus)
        GTEST_SKIP() << "needs dbus-daemon";
    session_ = std::make_unique<PrivateSession>();
    if (!session_->haveSound())
        GTEST_SKIP() << "needs the PulseAudio server of scripts/test (sound is recorded by default)";
    session_->useBus(*bus);
    // The desktop's notification service, told of the recording that ends while minimised.
    tarvo::FakeService notifications(QStringLiteral("org.freedesktop.Notifications"),
                                     [](const QDBusMessage& call) { return call.createReply(1u); });
    const tarvo::PublishedService notificationService(QString::fromStdString(bus->address()),
                                                      QStringLiteral("org.freedesktop.Notifications"),
                                                      QStringLiteral("/org/freedesktop/Notifications"), notifications);
    ASSERT_TRUE(notificationService.published());
    app_ = session_->launch();
    ASSERT_TRUE(waitFor([] { return visibleWindows().size() == 1; }, 30s)) << appOutput();
    run("xdotool", {"windowminimize", "--sync", visibleWindows().front()});

    struct Said {
        int exitCode;
        QString out;
        QString err;
    };
    const auto verb = [&](const QStringList& arguments) {
        const auto process = session_->launch(arguments);
        const int exitCode = exitCodeOf(*process, 30s);
        return Said{exitCode, QString::fromUtf8(process->readAllStandardOutput()),
                    QString::fromUtf8(process->readAllStandardError())};
    };
    const auto waitForStatus = [&](const QString& phase) {
        return waitFor([&] { return verb({"status"}).out.startsWith(phase + ' '); }, 60s);
    };

    EXPECT_EQ(verb({"status"}).out, "idle 0\n");
    const Said idleStop = verb({"stop"});
    EXPECT_EQ(idleStop.exitCode, 1);
    EXPECT_EQ(idleStop.err, QString::fromUtf8("当前没有进行中的录制\n"));

    ASSERT_EQ(verb({"start"}).exitCode, 0);
    ASSERT_TRUE(waitForStatus("recording")) << appOutput();
    const Said again = verb({"start"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, QString::fromUtf8("已经在录制中\n")) << again.err.toStdString();
    QThread::msleep(1500);

    ASSERT_EQ(verb({"toggle"}).exitCode, 0);
    ASSERT_TRUE(waitForStatus("idle")) << appOutput();
    const auto movies = moviesIn(session_->recordings());
    ASSERT_EQ(movies.size(), 1u);
    const QJsonObject status = QJsonDocument::fromJson(verb({"status", "--json"}).out.toUtf8()).object();
    EXPECT_EQ(status.value("lastSaved").toString().toStdString(), movies.front().string());
    EXPECT_FALSE(status.contains("file"));
    const auto asset = tarvo::ffmpeg::openAsset(movies.front());
    EXPECT_GT(asset->duration().seconds(), 1.0);
    EXPECT_EQ(asset->audioTracks().size(), 1u) << "the window's setting: with sound";
    EXPECT_EQ(app_->state(), QProcess::Running) << "a stop is no quit";
    const auto told = notifications.waitForCalls(1);
    ASSERT_EQ(told.size(), 1u) << "the minimised window's recording ended out of sight";
    EXPECT_EQ(told[0].arguments.value(3).toString().toStdString(), "录屏已保存");
    EXPECT_TRUE(told[0].arguments.value(4).toString().startsWith(
        QString::fromUtf8("已保存：") + QString::fromStdString(movies.front().filename().string())))
        << told[0].arguments.value(4).toString().toStdString();
    EXPECT_EQ(told[0].arguments.value(5).toStringList(),
              (QStringList{"open", QString::fromUtf8("打开"), "reveal", QString::fromUtf8("在文件管理器中显示")}));

    app_->terminate();
    EXPECT_EQ(exitCodeOf(*app_), 0) << appOutput();
}

// Ctrl+Shift+S pressed in another program while the window is minimised for a display
// recording stops it and saves the file; the application runs on.
TEST_F(LaunchTest, AGlobalKeyInAnotherProgramStopsAndSaves)
{
    if (QStandardPaths::findExecutable("xterm").isEmpty())
        GTEST_SKIP() << "needs xterm";
    ASSERT_NO_FATAL_FAILURE(launchAndRecord());
    if (IsSkipped())
        return;
    ASSERT_TRUE(waitFor([] { return visibleWindows().isEmpty(); }, 10s)) << "minimised for the recording";
    QProcess terminal;
    terminal.start("xterm", {"-class", "OtherProgram"});
    QString other;
    ASSERT_TRUE(waitFor([&] {
        other = run("xdotool", {"search", "--onlyvisible", "--class", "OtherProgram"}).trimmed();
        return !other.isEmpty();
    }, 30s));
    run("xdotool", {"windowactivate", "--sync", other});
    QThread::msleep(1500);

    run("xdotool", {"key", "ctrl+shift+s"});
    EXPECT_TRUE(waitFor([&] { return recordingState(file_) == tarvo::ffmpeg::RecordingState::finished; }, 60s))
        << appOutput();
    EXPECT_GT(tarvo::ffmpeg::openAsset(file_)->duration().seconds(), 1.0);
    EXPECT_EQ(app_->state(), QProcess::Running) << "a stop is no quit";
    terminal.terminate();
    terminal.waitForFinished(5000);
    app_->terminate();
    EXPECT_EQ(exitCodeOf(*app_), 0) << appOutput();
}

// The X server dies while the window records: Qt's X11 platform ends the process at once, and
// the recording is finished on the way out. It plays up to the death; nothing is left for a
// repair.
TEST_F(LaunchTest, ALostXServerEndsTheProcessWithTheRecordingFinished)
{
    ASSERT_NO_FATAL_FAILURE(launchAndRecord());
    if (IsSkipped())
        return;
    const auto recordingSince = std::chrono::steady_clock::now();
    QThread::msleep(4000);
    ASSERT_EQ(app_->state(), QProcess::Running);
    server_->killServerOnly();
    const double recorded = std::chrono::duration<double>(std::chrono::steady_clock::now() - recordingSince).count();
    EXPECT_NE(exitCodeOf(*app_, 30s), -2) << "the process did not end";

    EXPECT_EQ(recordingState(file_), tarvo::ffmpeg::RecordingState::finished);
    const auto asset = tarvo::ffmpeg::openAsset(file_);
    EXPECT_GT(asset->duration().seconds(), recorded - 1.0);
    EXPECT_EQ(asset->videoTracks().size(), 1u);
}

// Killed outright while the window records: the file plays up to about a second before the kill,
// and the next launch finishes it.
TEST_F(LaunchTest, TheNextLaunchRepairsARecordingLeftByAKill)
{
    ASSERT_NO_FATAL_FAILURE(launchAndRecord());
    if (IsSkipped())
        return;
    QThread::msleep(3000);
    app_->kill();
    app_->waitForFinished();
    EXPECT_GT(tarvo::ffmpeg::openAsset(file_)->duration().seconds(), 1.5) << "what was written before the kill";

    EXPECT_EQ(recordingState(file_), tarvo::ffmpeg::RecordingState::unfinished);
    auto next = session_->launch();
    EXPECT_TRUE(waitFor([&] { return recordingState(file_) == tarvo::ffmpeg::RecordingState::finished; }, 30s));
    EXPECT_GT(tarvo::ffmpeg::openAsset(file_)->duration().seconds(), 1.5);
    next->terminate();
    EXPECT_EQ(exitCodeOf(*next), 0) << next->readAllStandardError().toStdString();
}

// `cmake --install` puts the binary, the desktop entry, the icon and the AppStream file where
// desktops look for them, and they pass the desktop's own validators where those are installed.
TEST(Install, PutsTheApplicationInTheStandardPlaces)
{
    QTemporaryDir prefix;
    int status = -1;
    const QString log = run(QStringLiteral(TARVO_CMAKE),
                            {"--install", QStringLiteral(TARVO_BUILD_DIR), "--prefix", prefix.path()}, &status);
    ASSERT_EQ(status, 0) << log.toStdString();

    const QDir root(prefix.path());
    const QString binary = root.filePath("bin/tarvo-capture");
    const QString desktop = root.filePath("share/applications/tarvo-capture.desktop");
    const QString metainfo = root.filePath("share/metainfo/tarvo-capture.metainfo.xml");
    const QString icon = root.filePath("share/icons/hicolor/scalable/apps/tarvo-capture.svg");
    EXPECT_TRUE(QFileInfo(binary).isExecutable());
    for (const QString& file : {desktop, metainfo, icon})
        EXPECT_TRUE(QFile::exists(file)) << file.toStdString();

    QFile entry(desktop);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(entry.readAll()).split('\n');
    for (const char* line : {"Name=Tarvo录屏", "Exec=tarvo-capture", "Icon=tarvo-capture",
                             "Categories=AudioVideo;Recorder;", "Type=Application"})
        EXPECT_TRUE(lines.contains(QString::fromUtf8(line))) << line;

    EXPECT_EQ(run(binary, {"--help"}, &status).isEmpty(), false);
    EXPECT_EQ(status, 0);

    if (!QStandardPaths::findExecutable("desktop-file-validate").isEmpty()) {
        const QString out = run("desktop-file-validate", {desktop}, &status);
        EXPECT_EQ(status, 0) << out.toStdString();
    }
    if (!QStandardPaths::findExecutable("appstreamcli").isEmpty()) {
        // Its one warning asks for a reverse-DNS id; the id is the application's name, kept
        // equal to the desktop entry's. Errors fail.
        const QString out = run("appstreamcli", {"validate", "--no-net", metainfo}, &status);
        for (const QString& line : out.split('\n'))
            EXPECT_FALSE(line.startsWith("E:")) << out.toStdString();
    }
}

}  // namespace
