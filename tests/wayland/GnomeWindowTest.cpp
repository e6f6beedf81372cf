// The window application and the command line on GNOME (gnome-shell 43 with its portal and its
// notification service, the bed scripts/test starts as TARVO_GNOME_BED), as a user meets them.
// The bed's restore token is seeded into the settings, so the desktop's dialog does not ask.
// What the compositor is asked is read from the application's own Wayland log
// (WAYLAND_DEBUG), what the desktop is told from its session bus (dbus-monitor).

#include "WaylandDesktop.h"
#include "support/MovieAnalysis.h"
#include "support/MovieFile.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarvo::test::WaylandDesktop;

// The restore token gnome-bed.sh seeds into the desktop's permission store.
constexpr const char* kSeededToken = "7a3e1f52-5b0c-4d7e-9a51-3c2d8e6f4b10";

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QThread::msleep(100);
    }
    return true;
}

// A user of the bed's desktop with settings of their own (the seeded token in them) and a
// runtime folder of their own, so that the single-instance socket is the test's alone; the
// desktop's sockets are named by full path.
class GnomeUser {
public:
    explicit GnomeUser(const WaylandDesktop& desktop) : environment_(desktop.environment())
    {
        const QString runtime = environment_.value(QStringLiteral("XDG_RUNTIME_DIR"));
        environment_.insert(QStringLiteral("WAYLAND_DISPLAY"),
                            runtime + QLatin1Char('/') + environment_.value(QStringLiteral("WAYLAND_DISPLAY")));
        environment_.insert(QStringLiteral("PIPEWIRE_RUNTIME_DIR"), runtime);
        environment_.insert(QStringLiteral("XDG_RUNTIME_DIR"), home_.filePath(QStringLiteral("run")));
        environment_.insert(QStringLiteral("XDG_CONFIG_HOME"), home_.filePath(QStringLiteral("config")));
        environment_.insert(QStringLiteral("XDG_VIDEOS_DIR"), home_.filePath(QStringLiteral("videos")));
        // The sanitizers' leak report at exit is no output of the program's.
        environment_.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        QDir().mkpath(home_.filePath(QStringLiteral("run")));
        QFile::setPermissions(home_.filePath(QStringLiteral("run")), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                         | QFileDevice::ExeOwner);
        QDir().mkpath(home_.filePath(QStringLiteral("config/tarvo-capture")));
        QFile settings(home_.filePath(QStringLiteral("config/tarvo-capture/tarvo-capture.conf")));
        settings.open(QIODevice::WriteOnly);
        settings.write(QByteArray("[portalRestoreToken]\nmonitor=") + kSeededToken + "\nwindow=" + kSeededToken
                       + "\n[General]\nrecordingFolder=" + home_.filePath(QStringLiteral("videos")).toUtf8() + "\n");
    }

    QProcessEnvironment environment() const { return environment_; }
    QString path(const char* name) const { return home_.filePath(QString::fromUtf8(name)); }

    std::unique_ptr<QProcess> start(const QStringList& arguments, const QProcessEnvironment& extra = {}) const
    {
        auto process = std::make_unique<QProcess>();
        QProcessEnvironment environment = environment_;
        for (const QString& key : extra.keys())
            environment.insert(key, extra.value(key));
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(TARVO_CAPTURE_EXE), arguments);
        process->waitForStarted();
        return process;
    }

    // Runs a command to its end: its exit code and what it printed.
    int run(const QStringList& arguments, QString* out = nullptr, const QProcessEnvironment& extra = {}) const
    {
        auto process = start(arguments, extra);
        if (!process->waitForFinished(60000))
            return -2;
        if (out)
            *out = QString::fromUtf8(process->readAllStandardOutput() + process->readAllStandardError());
        return process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    }

    // The window application's phase as `status` reports it ("idle 0", "recording 3", …).
    QString status() const
    {
        QString out;
        return run({QStringLiteral("status")}, &out) == 0 ? out.trimmed() : QString();
    }

private:
    QTemporaryDir home_;
    QProcessEnvironment environment_;
};

int count(const QString& file, const QString& pattern)
{
    QFile log(file);
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    return static_cast<int>(QString::fromUtf8(log.readAll()).count(QRegularExpression(pattern)));
}

// Samples of a picture on a grid, below GNOME's top bar (its clock may change).
std::vector<uint32_t> samplesOf(const tarvo::PixelBuffer& picture)
{
    std::vector<uint32_t> samples;
    for (int y = 40; y < picture.height(); y += 24)
        for (int x = 12; x < picture.width(); x += 24)
            samples.push_back(tarvo::test::rgbAt(picture, x, y));
    return samples;
}

// How many of two pictures' samples differ by more than encoding does.
int differingSamples(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
{
    int differing = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        for (int shift : {0, 8, 16})
            if (std::abs(static_cast<int>((a[i] >> shift) & 0xff) - static_cast<int>((b[i] >> shift) & 0xff)) > 24) {
                ++differing;
                break;
            }
    return differing;
}

#define NEED_GNOME()                                                       \
    const auto desktop = WaylandDesktop::fromVariable("TARVO_GNOME_BED"); \
    if (!desktop)                                                          \
        GTEST_SKIP() << "TARVO_GNOME_BED is not set: run the tests with ./scripts/test";

// A whole-screen recording started and stopped from outside the window (`tarvo-capture start`
// and `stop`, as a custom shortcut of GNOME's runs them): the window goes out of the picture and
// comes back at the stop as a window mapped anew (GNOME never gives a minimised one back to its
// client), and, since it was not in front at the stop, "录屏已保存" is notified once. A second
// launch hands its launcher's activation token to the running window, which activates with it,
// and ends.
TEST(GnomeWindow, ComesBackAtTheStopIsToldAndIsRaisedByASecondLaunch)
{
    NEED_GNOME();
    GnomeUser user(*desktop);
    // Into a file: through a pipe its output waits in a buffer.
    const QString calls = user.path("notify.log");
    QProcess monitor;
    monitor.setProcessEnvironment(desktop->environment());
    monitor.setStandardOutputFile(calls);
    monitor.start(QStringLiteral("dbus-monitor"),
                  {QStringLiteral("--session"),
                   QStringLiteral("type='method_call',interface='org.freedesktop.Notifications',member='Notify'")});
    ASSERT_TRUE(monitor.waitForStarted());
    const QString wire = user.path("wayland.log");
    auto app = std::make_unique<QProcess>();
    {
        QProcessEnvironment environment = user.environment();
        environment.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
        app->setProcessEnvironment(environment);
        app->setStandardErrorFile(wire);
        app->start(QStringLiteral(TARVO_CAPTURE_EXE), {});
        ASSERT_TRUE(app->waitForStarted());
    }
    ASSERT_TRUE(waitFor([&] { return user.status().startsWith(QStringLiteral("idle")); }, 30s)) << "the window did not start";
    ASSERT_TRUE(waitFor([&] { return count(wire, QStringLiteral(R"(-> xdg_surface@\d+\.get_toplevel\()")) == 1; }, 10s));

    QString out;
    QThread::msleep(2000);  // the window drawn, and what the desktop shows at its start gone
    ASSERT_EQ(user.run({QStringLiteral("start")}, &out), 0) << out.toStdString();
    ASSERT_TRUE(waitFor([&] { return user.status().startsWith(QStringLiteral("recording")); }, 30s)) << user.status().toStdString();
    QThread::msleep(1500);
    EXPECT_GE(count(wire, QStringLiteral(R"(-> xdg_toplevel@\d+\.destroy\()")), 1) << "the window stayed on the screen it records";
    ASSERT_EQ(user.run({QStringLiteral("stop")}, &out), 0) << out.toStdString();
    ASSERT_TRUE(waitFor([&] { return user.status().startsWith(QStringLiteral("idle")); }, 30s));

    EXPECT_TRUE(waitFor([&] { return count(wire, QStringLiteral(R"(-> xdg_surface@\d+\.get_toplevel\()")) == 2; }, 10s))
        << "the window did not come back";
    EXPECT_EQ(count(wire, QStringLiteral(R"(\.set_minimized\()")), 0) << "a minimised window cannot come back on Wayland";
    // Calls to the service (gnome-shell passes each on to itself once more).
    const QString toldSaved = QStringLiteral(R"(destination=org\.freedesktop\.Notifications serial=[^\n]*\n(\s+\S+[^\n]*\n){3}\s+string "录屏已保存")");
    EXPECT_TRUE(waitFor([&] { return count(calls, toldSaved) >= 1; }, 10s)) << "no Notify call for the saved recording";
    QThread::msleep(500);
    EXPECT_EQ(count(calls, toldSaved), 1);
    const QStringList saved = QDir(user.path("videos")).entryList({QStringLiteral("*.mp4")}, QDir::Files);
    EXPECT_EQ(saved.size(), 1);
    if (!saved.isEmpty()) {
        std::optional<std::vector<uint32_t>> first;
        std::vector<uint32_t> last;
        tarvo::test::forEachPicture(QDir(user.path("videos")).filePath(saved.front()).toStdString(),
                                    [&](double, const tarvo::PixelBuffer& picture) {
                                        last = samplesOf(picture);
                                        if (!first)
                                            first = last;
                                    });
        ASSERT_TRUE(first) << "no picture in the file";
        EXPECT_EQ(differingSamples(*first, last), 0) << "of " << last.size() << ": the window is in the first picture";
    }

    QProcessEnvironment launcher;
    launcher.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("tarvo-test-token-42"));
    EXPECT_EQ(user.run({}, &out, launcher), 0) << out.toStdString();
    EXPECT_TRUE(waitFor([&] { return count(wire, QStringLiteral(R"(xdg_activation_v1@\d+\.activate\("tarvo-test-token-42")")) == 1; },
                        10s))
        << "the running window did not activate with the launcher's token";

    app->terminate();
    EXPECT_TRUE(app->waitForFinished(30000));
    tarvo::test::stopProcess(monitor);
}

// `record` says first what it will do; a region beyond the screen the desktop chose is refused
// as soon as that screen's size is known, as a wrong option (exit 2) with the size, and leaves
// no file.
TEST(GnomeCommandLine, SaysWhatItDoesAndRefusesARegionBeyondTheChosenScreen)
{
    NEED_GNOME();
    GnomeUser user(*desktop);
    QString out;
    const int status = user.run({QStringLiteral("record"), QStringLiteral("--region"), QStringLiteral("1800,0,200x200"),
                                 QStringLiteral("--no-audio"), QStringLiteral("--folder"), user.path("videos")},
                                &out);
    EXPECT_EQ(status, 2) << out.toStdString();
    EXPECT_TRUE(out.startsWith(QStringLiteral("录制 屏幕区域 · 200×200"))) << out.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("--region 区域 1800,0,200x200 不在显示器范围内（显示器为 1920×1080 像素）")))
        << out.toStdString();
    EXPECT_FALSE(out.contains(QStringLiteral("倒计时"))) << "refused only after the countdown";
    EXPECT_TRUE(QDir(user.path("videos")).entryList({QStringLiteral("*.mp4")}, QDir::Files).isEmpty());
}

}  // namespace
