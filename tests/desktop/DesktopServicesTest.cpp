/*
 * Runs the desktop services against fake D-Bus peers, a scratch home folder and an offscreen Qt
 * application, so that the user's own session stays out of the tests. A global environment
 * prepares these and points the process's environment variables at them, and the services then
 * find them the way they would in a real session. A D-Bus test publishes fakes that answer and
 * record calls, runs the service, then compares the recorded member names and arguments. The
 * settings, folder and dialog tests need the scratch folder and the application but no bus, so
 * they still run where the bus tests are skipped.
 */
#include "platform/desktop/DBusPower.h"
#include "platform/desktop/DesktopWorkspace.h"
#include "platform/desktop/DialogFolderPanel.h"
#include "platform/desktop/QtStandardLocations.h"
#include "platform/desktop/SettingsPreferences.h"

#include "desktop/PrivateBus.h"

#include <QApplication>
#include <QDBusUnixFileDescriptor>
#include <QFileDialog>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// One per test process, set up before anything asks Qt for a bus or a settings file: a private
// home and configuration folder, a private "system" and "session" bus named by the
// environment, and an offscreen application.
class DesktopEnvironment : public ::testing::Environment {
public:
    // The order matters: HOME, the bus addresses and the platform name must be in the environment
    // before QApplication is constructed, because Qt reads such variables once and may keep what
    // it found.
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tarvo-desktop-XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so `pattern` holds the real folder name
        // only after this call and `scratch` has to be taken from it afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        scratch = pattern;
        fs::create_directories(scratch / "home" / ".config");
        ::setenv("HOME", (scratch / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (scratch / "home" / ".config").c_str(), 1);

        // A bus that does not start leaves a null pointer here. The addresses are then left as
        // they were, and DBusServices::SetUp skips its tests instead of letting them reach the
        // user's own buses.
        systemBus = PrivateBus::start();
        sessionBus = PrivateBus::start();
        if (systemBus && sessionBus) {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus->address().c_str(), 1);
            ::setenv("DBUS_SESSION_BUS_ADDRESS", sessionBus->address().c_str(), 1);
        }

        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        // QApplication keeps references to argc and argv for as long as it lives, which is why
        // both are members and not locals of this function.
        app = std::make_unique<QApplication>(argc, argv.data());
    }

    void TearDown() override
    {
        // The application goes first, while the buses it may be connected to still run; the
        // scratch folder goes last, when nothing should be using it any more. The error_code
        // overload keeps a failed removal from throwing out of the teardown.
        app.reset();
        sessionBus.reset();
        systemBus.reset();
        std::error_code ignored;
        fs::remove_all(scratch, ignored);
    }

    // These three are public because the tests reach them through `environment`. They are filled
    // in by SetUp, so read them from a test body, not from a static initialiser.
    fs::path scratch;
    std::unique_ptr<PrivateBus> systemBus;
    std::unique_ptr<PrivateBus> sessionBus;

private:
    // Keep this order: `argv` points into `name`, so `name` must be built first, and `app` must be
    // destroyed before the arguments it refers to. The null entry ends the list as in main.
    int argc = 1;
    std::string name = "desktop_test";
    std::vector<char*> argv{name.data(), nullptr};
    std::unique_ptr<QApplication> app;
};

// Registered during static initialisation, so that it is in place before the tests run. GoogleTest
// owns the object and deletes it; this pointer must not be deleted.
DesktopEnvironment* const environment =
    static_cast<DesktopEnvironment*>(::testing::AddGlobalTestEnvironment(new DesktopEnvironment));

// Each test publishes the fake services it needs on the private buses.
class DBusServices : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so the bodies and the address helpers
    // below may use both buses without a null check.
    void SetUp() override
    {
        if (!environment->systemBus || !environment->sessionBus)
            GTEST_SKIP() << "dbus-daemon could not be started";
    }

    static QString systemAddress() { return QString::fromStdString(environment->systemBus->address()); }
    static QString sessionAddress() { return QString::fromStdString(environment->sessionBus->address()); }

    // A bus connection that never connected: what the services see without a bus.
    static QDBusConnection noBus() { return QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), QStringLiteral("none")); }
};

const std::string kAssertionName = "Tarvo录屏正在录制";

// Owns one file descriptor. Copying is forbidden because two owners would close the same number
// twice, and the second close could hit an unrelated descriptor that had since been given that
// number.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        // Marks it as closed, so that the destructor does nothing after an explicit reset.
        fd = -1;
    }
};

// True when every write end of the pipe is closed, waiting up to `timeoutMs` for it.
bool writersGone(const Descriptor& readEnd, int timeoutMs)
{
    // A hang-up is reported whatever events are asked for, so poll returns 1 both for data and for
    // the last writer closing. An open, empty pipe times out with 0, which gives false.
    pollfd waiting{readEnd.fd, POLLIN, 0};
    if (::poll(&waiting, 1, timeoutMs) != 1)
        return false;
    char byte = 0;
    // read tells the two apart: 0 is the end of the pipe, 1 would be a byte someone wrote.
    return ::read(readEnd.fd, &byte, 1) == 0;
}

FakeService::Answer fails(const char* errorName)
{
    // The lambda keeps the pointer, not a copy of the text, so `errorName` must outlive the fake
    // service; the callers pass string literals.
    return [errorName](const QDBusMessage& call) { return call.createErrorReply(QString::fromLatin1(errorName), QStringLiteral("refused")); };
}

FakeService::Answer screenSaverCookie(uint cookie)
{
    return [cookie](const QDBusMessage& call) {
        // Any member other than Inhibit, such as UnInhibit, gets an empty successful reply.
        return call.member() == QStringLiteral("Inhibit") ? call.createReply(cookie) : call.createReply();
    };
}

// The lock logind hands out is a file descriptor, and holding it open is holding the lock. A
// pipe's write end plays that part here: the read end sees the end of the pipe once the last copy
// of the write end is closed.
TEST_F(DBusServices, LogindLockIsHeldUntilTheAssertionIsDestroyed)
{
    int ends[2];
    // Close-on-exec, because a child process that inherited the write end would keep the pipe open
    // after the assertion is gone.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    Descriptor readEnd(ends[0]);
    Descriptor writeEnd(ends[1]);

    FakeService logind(QStringLiteral("org.freedesktop.login1.Manager"), [&](const QDBusMessage& call) {
        // QDBusUnixFileDescriptor duplicates the descriptor it is given, so the test can close its
        // own `writeEnd` later without taking the lock away from the receiver.
        return call.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(writeEnd.fd)));
    });
    FakeService screenSaver(QStringLiteral("org.freedesktop.ScreenSaver"), screenSaverCookie(1));
    // The fakes are declared before the objects that publish them, so they are destroyed after
    // them and no published service is left with a dead fake.
    PublishedService logindService(systemAddress(), QStringLiteral("org.freedesktop.login1"),
                                   QStringLiteral("/org/freedesktop/login1"), logind);
    PublishedService screenSaverService(sessionAddress(), QStringLiteral("org.freedesktop.ScreenSaver"),
                                        QStringLiteral("/org/freedesktop/ScreenSaver"), screenSaver);
    ASSERT_TRUE(logindService.published() && screenSaverService.published());

    DBusPower power;  // the buses named by the environment
    auto assertion = power.preventIdleSleep(kAssertionName);
    ASSERT_NE(assertion, nullptr);
    writeEnd.reset();  // from here only the assertion holds the lock open

    const auto calls = logind.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, QStringLiteral("Inhibit"));
    EXPECT_EQ(calls[0].arguments, (QVariantList{QStringLiteral("idle:sleep"), QStringLiteral("Tarvo录屏"),
                                                QString::fromStdString(kAssertionName), QStringLiteral("block")}));
    // A timeout of 0 looks at the present state only: the lock must still be held now.
    EXPECT_FALSE(writersGone(readEnd, 0));

    assertion.reset();
    // Up to five seconds are allowed, since other copies of the descriptor may be closed a little
    // after the assertion.
    EXPECT_TRUE(writersGone(readEnd, 5000));
    // logind granted the lock, so the screen saver must not have been asked as well.
    EXPECT_TRUE(screenSaver.calls().empty());
}

TEST_F(DBusServices, ScreenSaverInhibitsWhenLogindIsMissingOrRefuses)
{
    struct Case {
        const char* what;
        bool logindRuns;
    };
    for (const auto& c : {Case{"no logind", false}, Case{"logind refuses", true}}) {
        SCOPED_TRACE(c.what);
        // Built in both cases but published only in the second, so its call count tells the cases
        // apart: 0 when logind is absent, 1 when it was asked and refused.
        FakeService logind(QStringLiteral("org.freedesktop.login1.Manager"),
                              fails("org.freedesktop.DBus.Error.AccessDenied"));
        FakeService screenSaver(QStringLiteral("org.freedesktop.ScreenSaver"), screenSaverCookie(77));
        std::unique_ptr<PublishedService> logindService;
        if (c.logindRuns)
            logindService = std::make_unique<PublishedService>(systemAddress(), QStringLiteral("org.freedesktop.login1"),
                                                               QStringLiteral("/org/freedesktop/login1"), logind);
        PublishedService screenSaverService(sessionAddress(), QStringLiteral("org.freedesktop.ScreenSaver"),
                                            QStringLiteral("/org/freedesktop/ScreenSaver"), screenSaver);
        ASSERT_TRUE(screenSaverService.published());

        // The DBusPower is a temporary that dies at the end of this statement, so the assertion
        // must be able to release the inhibition without it.
        auto assertion = DBusPower().preventIdleSleep(kAssertionName);
        ASSERT_NE(assertion, nullptr);
        EXPECT_EQ(logind.calls().size(), c.logindRuns ? 1u : 0u);
        auto calls = screenSaver.calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].member, QStringLiteral("Inhibit"));
        EXPECT_EQ(calls[0].arguments, (QVariantList{QStringLiteral("tarvo-capture"), QString::fromStdString(kAssertionName)}));

        assertion.reset();
        // Waits for the second call instead of reading the list at once, as the release need not
        // have reached the fake when reset returns.
        calls = screenSaver.waitForCalls(2);
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].member, QStringLiteral("UnInhibit"));
        // The cookie from the Inhibit reply, 77, must come back as an unsigned integer, the type
        // in which it was handed out.
        EXPECT_EQ(calls[1].arguments, QVariantList{QVariant::fromValue(77u)});
    }
}

TEST_F(DBusServices, NoAssertionWithoutAServiceThatGrantsOne)
{
    EXPECT_EQ(DBusPower().preventIdleSleep(kAssertionName), nullptr) << "buses without services";
    EXPECT_EQ(DBusPower(noBus(), noBus()).preventIdleSleep(kAssertionName), nullptr) << "no buses";

    FakeService logind(QStringLiteral("org.freedesktop.login1.Manager"), fails("org.freedesktop.DBus.Error.AccessDenied"));
    FakeService screenSaver(QStringLiteral("org.freedesktop.ScreenSaver"), fails("org.freedesktop.DBus.Error.NotSupported"));
    PublishedService logindService(systemAddress(), QStringLiteral("org.freedesktop.login1"),
                                   QStringLiteral("/org/freedesktop/login1"), logind);
    PublishedService screenSaverService(sessionAddress(), QStringLiteral("org.freedesktop.ScreenSaver"),
                                        QStringLiteral("/org/freedesktop/ScreenSaver"), screenSaver);
    EXPECT_EQ(DBusPower().preventIdleSleep(kAssertionName), nullptr) << "both refuse";
    // One call shows that the screen saver was still tried after logind refused, and was not asked
    // again after its own refusal.
    EXPECT_EQ(screenSaver.calls().size(), 1u);
}

TEST_F(DBusServices, RevealSendsEncodedFileUrisToTheFileManager)
{
    FakeService fileManager(QStringLiteral("org.freedesktop.FileManager1"),
                               [](const QDBusMessage& call) { return call.createReply(); });
    PublishedService service(sessionAddress(), QStringLiteral("org.freedesktop.FileManager1"),
                             QStringLiteral("/org/freedesktop/FileManager1"), fileManager);
    ASSERT_TRUE(service.published());

    // The name carries the characters that matter: a space, Chinese text, and a # that would start
    // a fragment if it stood unencoded in a URI. The file need not exist, as only the message is
    // examined.
    const fs::path movie = "/home/用户/视频/Tarvo录屏/Tarvo录屏_2024-05-01_09-30-00_3F2A #1.mp4";
    EXPECT_TRUE(DesktopWorkspace().revealFiles({movie}));

    const auto calls = fileManager.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, QStringLiteral("ShowItems"));
    ASSERT_EQ(calls[0].arguments.size(), 2);
    const QStringList uris = calls[0].arguments[0].toStringList();
    ASSERT_EQ(uris.size(), 1);
    EXPECT_TRUE(uris[0].startsWith(QStringLiteral("file:///home/"))) << uris[0].toStdString();
    // Percent-encoded, so that a file manager splitting or decoding differently cannot misread it.
    EXPECT_FALSE(uris[0].contains(u' ') || uris[0].contains(u'#') || uris[0].contains(u'录')) << uris[0].toStdString();
    // Decoding must give back the exact path, so encoding twice would fail here.
    EXPECT_EQ(QUrl(uris[0]).toLocalFile().toStdString(), movie.string());
    EXPECT_EQ(calls[0].arguments[1].toString(), QString());
}

TEST_F(DBusServices, RevealReportsFailureSoTheCallerCanOpenTheFolder)
{
    const std::vector<fs::path> movie = {"/tmp/movie.mp4"};
    EXPECT_FALSE(DesktopWorkspace().revealFiles(movie)) << "no file manager on the bus";
    EXPECT_FALSE(DesktopWorkspace(noBus()).revealFiles(movie)) << "no bus";

    FakeService fileManager(QStringLiteral("org.freedesktop.FileManager1"), fails("org.freedesktop.DBus.Error.Failed"));
    PublishedService service(sessionAddress(), QStringLiteral("org.freedesktop.FileManager1"),
                             QStringLiteral("/org/freedesktop/FileManager1"), fileManager);
    EXPECT_FALSE(DesktopWorkspace().revealFiles(movie)) << "the file manager fails";
    EXPECT_FALSE(DesktopWorkspace().revealFiles({})) << "nothing to show";
    // Only the failing attempt reached the fake: the first two ran before it was published, and an
    // empty list must return false without a call.
    EXPECT_EQ(fileManager.calls().size(), 1u);
}

// Each line makes a new SettingsPreferences, standing in for a restart, so a value kept only
// inside one object would be lost. The first check needs a configuration folder in which nothing
// has stored this key yet.
TEST(SettingsPreferences, StoredPathSurvivesARestart)
{
    const std::string key = "recordingFolder";
    EXPECT_EQ(SettingsPreferences().string(key), std::nullopt);

    // Commas and quotes are list and string syntax in the settings file.
    const std::string folder = environment->scratch.string() + "/视频, \"录屏\" 2024;备份=旧";
    SettingsPreferences().setString(key, folder);
    EXPECT_EQ(SettingsPreferences().string(key), folder);
    EXPECT_TRUE(fs::exists(environment->scratch / "home" / ".config" / "tarvo-capture" / "tarvo-capture.conf"));

    SettingsPreferences().setString(key, "/srv/录屏");
    EXPECT_EQ(SettingsPreferences().string(key), "/srv/录屏");
    // A key that was never stored gives no value, not an empty string.
    EXPECT_EQ(SettingsPreferences().string("other"), std::nullopt);
}

TEST(QtStandardLocations, MoviesFolderIsTheXdgVideosFolder)
{
    const fs::path home = environment->scratch / "home";
    {
        // The inner scope closes the stream, so the line is on disk before the folder is looked
        // up.
        std::ofstream dirs(home / ".config" / "user-dirs.dirs");
        dirs << "XDG_VIDEOS_DIR=\"$HOME/视频\"\n";
    }
    fs::create_directories(home / "视频");
    EXPECT_EQ(QtStandardLocations().moviesFolder(), home / "视频");
}

// Answers the next modal dialog from inside its event loop.
void whenTheDialogOpens(std::function<void(QFileDialog&)> answer)
{
    // A zero timer fires when an event loop next runs, and that is the dialog's own loop. Call
    // this before the blocking chooseDirectory; afterwards would be too late. The answer is moved
    // into the timer's lambda because this function has returned by then.
    QTimer::singleShot(0, [answer = std::move(answer)] {
        // The cast gives null both when nothing is modal and when the modal widget is some other
        // kind of dialog.
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) {
            ADD_FAILURE() << "no file dialog is open";
            // Close whatever is modal, so that the test ends instead of waiting for a user.
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
            return;
        }
        answer(*dialog);
    });
}

TEST(DialogFolderPanel, ChoosesADirectoryStartingNearTheCurrentFolder)
{
    const fs::path parent = environment->scratch / "panel";
    const fs::path chosen = parent / "新的录屏";
    // This also creates `parent`, but not the "Tarvo录屏/2024" below it that is asked for later. The
    // search for an existing folder therefore climbs two levels, from 2024 past Tarvo录屏 to panel.
    fs::create_directories(chosen);

    whenTheDialogOpens([&](QFileDialog& dialog) {
        EXPECT_EQ(dialog.fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(dialog.testOption(QFileDialog::ShowDirsOnly));
        EXPECT_FALSE(dialog.testOption(QFileDialog::ReadOnly));  // new folders may be made
        EXPECT_EQ(dialog.labelText(QFileDialog::Accept), QStringLiteral("保存到这里"));
        // The current folder does not exist yet: the dialog opens in its nearest parent.
        EXPECT_EQ(dialog.directory().absolutePath().toStdString(), parent.string());
        dialog.setDirectory(QString::fromStdString(chosen.string()));
        static_cast<QDialog&>(dialog).accept();  // QFileDialog hides it, but it is the same slot
    });
    EXPECT_EQ(DialogFolderPanel().chooseDirectory(parent / "Tarvo录屏" / "2024", "保存到这里"), chosen);

    // Cancelling must give no folder, even though the starting folder exists and could have been
    // returned.
    whenTheDialogOpens([](QFileDialog& dialog) { dialog.reject(); });
    EXPECT_EQ(DialogFolderPanel().chooseDirectory(chosen, "保存到这里"), std::nullopt);
}

}  // namespace
}  // namespace tarvo
