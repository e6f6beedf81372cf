// The recording keys from any program, on the test X server: the real key grabs, the real
// delegate and "录制" menu over a Recorder on the scripted capture service; the keys are pressed
// with xdotool as a user's keyboard would press them.

#include "app/AppDelegate.h"
#include "app/GlobalKeys.h"
#include "platform/x11/X11Services.h"
#include "session/RecorderTexts.h"
#include "session/SessionFixture.h"
#include "ui/MainWindow.h"
#include "ui/ViewTexts.h"
#include "ui/Widgets.h"

#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::test {
namespace {

void xdotool(const QStringList& arguments)
{
    QProcess process;
    process.start("xdotool", arguments);
    process.waitForFinished(30000);
}

// A client of the test's own on the test X server, to hold keys and to read the lock state.
class XClient {
public:
    XClient() : connection_(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(connection_) == 0)
            root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    }
    ~XClient() { xcb_disconnect(connection_); }
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const { return root_ != 0; }

    // The modifier and lock state of the keyboard.
    uint16_t state() const
    {
        xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
        const uint16_t mask = reply ? reply->mask : 0;
        std::free(reply);
        return mask;
    }

    // Whether Ctrl+Shift and the letter, without lock modifiers, could be grabbed on the root.
    bool grab(char letter)
    {
        const xcb_keycode_t keycode = keycodeOf(letter);
        xcb_generic_error_t* error = xcb_request_check(
            connection_, xcb_grab_key_checked(connection_, 0, root_, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT, keycode,
                                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        std::free(error);
        return keycode != 0 && error == nullptr;
    }

    // Gives the keyboard to a window of this client, as another program that has it.
    void takeFocus()
    {
        if (window_ == 0) {
            window_ = xcb_generate_id(connection_);
            xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, root_, 0, 0, 64, 64, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
            xcb_map_window(connection_, window_);
        }
        xcb_generic_error_t* error = xcb_request_check(
            connection_, xcb_set_input_focus_checked(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME));
        EXPECT_EQ(error, nullptr) << "the test's window could not take the keyboard";
        std::free(error);
    }

private:
    xcb_keycode_t keycodeOf(char letter) const
    {
        const xcb_setup_t* setup = xcb_get_setup(connection_);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
            connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<uint8_t>(count)), nullptr);
        xcb_keycode_t found = 0;
        if (mapping) {
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
            for (int i = 0; i < count * mapping->keysyms_per_keycode && found == 0; ++i) {
                if (syms[i] == static_cast<xcb_keysym_t>(letter))
                    found = static_cast<xcb_keycode_t>(setup->min_keycode + i / mapping->keysyms_per_keycode);
            }
        }
        std::free(mapping);
        return found;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
};

constexpr uint16_t kNumLock = XCB_MOD_MASK_2;  // where Xvfb's keyboard maps it

class GlobalKeysTest : public SessionTest {
protected:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("DISPLAY") || QStandardPaths::findExecutable("xdotool").isEmpty())
            GTEST_SKIP() << "needs the test X server and xdotool (run through scripts/test)";
        ASSERT_TRUE(x.connected());
        makeRecorder();
        recorder->setCountdownEnabled(false);
        shell = std::make_unique<AppDelegate>(*recorder, folderPanel, [] {});
        shell->launch();
        ASSERT_TRUE(runUntil([&] { return !recorder->loading(); }));
        QObject::connect(&shell->recordMenu().pause(), &QAction::triggered, [this] { ++pauseTriggers; });
    }
    void TearDown() override
    {
        setLocks(0);  // the test server is shared with the tests that follow
        keys.reset();
        if (recorder && recorder->phase() != Phase::idle) {
            recorder->stop();
            runUntil([&] { return recorder->phase() == Phase::idle; });
        }
        shell.reset();
    }

    void makeKeys()
    {
        keys = std::make_unique<GlobalKeys>(*recorder, shell->recordMenu(), x11::makeGlobalShortcuts,
                                            [this] { shell->setShortcutsEverywhere(); });
    }
    QString hint() const
    {
        return shell->mainWindow()->findChild<ui::ElidedLabel*>(QStringLiteral("shortcutHint"))->text();
    }

    // Presses the keys and waits until `done`.
    ::testing::AssertionResult press(const char* combination, const std::function<bool()>& done)
    {
        xdotool({"key", combination});
        if (!runUntil(done, 10s))
            return ::testing::AssertionFailure() << combination << " did nothing";
        return ::testing::AssertionSuccess();
    }

    // Switches Caps Lock and Num Lock to `locks`.
    void setLocks(uint16_t locks)
    {
        if (!x.connected())
            return;
        if ((x.state() & XCB_MOD_MASK_LOCK) != (locks & XCB_MOD_MASK_LOCK))
            xdotool({"key", "Caps_Lock"});
        if ((x.state() & kNumLock) != (locks & kNumLock))
            xdotool({"key", "Num_Lock"});
    }

    XClient x;
    std::unique_ptr<AppDelegate> shell;
    std::unique_ptr<GlobalKeys> keys;
    int pauseTriggers = 0;
};

// Start, pause, resume and stop while another window has the keyboard, with every state of
// the lock keys; the file is saved. Once the keys are released, another program can take them.
TEST_F(GlobalKeysTest, TheKeysWorkWhateverHasTheKeyboardAndWhateverTheLocks)
{
    EXPECT_TRUE(hint().contains(QString::fromUtf8("（应用内）"))) << "the keys work only in the window yet";
    makeKeys();
    // Once the keys are the application's, the hint no longer says they work only in the window.
    EXPECT_TRUE(runUntil([&] { return !hint().contains(QString::fromUtf8("（应用内）")); }));
    shell->mainWindow()->showMinimized();
    x.takeFocus();

    ASSERT_TRUE(press("ctrl+shift+r", [&] { return recorder->phase() == Phase::recording; }));
    struct Locks {
        const char* name;
        uint16_t mask;
    };
    for (const Locks locks : {Locks{"none", 0}, Locks{"Num Lock", kNumLock}, Locks{"Caps Lock", XCB_MOD_MASK_LOCK},
                              Locks{"both", static_cast<uint16_t>(kNumLock | XCB_MOD_MASK_LOCK)}}) {
        SCOPED_TRACE(locks.name);
        setLocks(locks.mask);
        ASSERT_EQ(x.state() & (kNumLock | XCB_MOD_MASK_LOCK), locks.mask) << "the test could not set the locks";
        const bool wasPaused = recorder->paused();
        EXPECT_TRUE(press("ctrl+shift+p", [&] { return recorder->paused() != wasPaused; }));
    }
    ASSERT_TRUE(press("ctrl+shift+s", [&] { return recorder->phase() == Phase::idle; }));
    EXPECT_EQ(filesIn(folder).size(), 1u);

    keys.reset();
    for (const char letter : {'r', 's', 'p'})
        EXPECT_TRUE(x.grab(letter)) << letter << " still held after the keys were released";
}

// A key another program holds is said once in the notice line; the others work.
TEST_F(GlobalKeysTest, AKeyHeldByAnotherProgramIsSaidAndTheOthersWork)
{
    ASSERT_TRUE(x.grab('s'));
    makeKeys();
    ASSERT_TRUE(runUntil([&] { return recorder->notice() != texts::kIdleNotice; }, 10s));
    EXPECT_EQ(recorder->notice(), "全局快捷键 Ctrl+Shift+S 已被其他程序占用，仅在本窗口内有效");

    x.takeFocus();
    ASSERT_TRUE(press("ctrl+shift+r", [&] { return recorder->phase() == Phase::recording; }));
    EXPECT_TRUE(press("ctrl+shift+p", [&] { return recorder->paused(); }));
    // The window's shortcut still stops it where the other program does not take the key.
    setLocks(XCB_MOD_MASK_LOCK);
    xdotool({"windowfocus", "--sync", QString::number(shell->mainWindow()->winId())});
    EXPECT_TRUE(press("ctrl+shift+s", [&] { return recorder->phase() == Phase::idle; }));
}

// With the window focused, the grab and the window's own shortcut would both see a press: it
// pauses once (twice would resume at once).
TEST_F(GlobalKeysTest, OnePressInTheFocusedWindowActsOnce)
{
    makeKeys();
    ASSERT_TRUE(startRecording());
    MainWindow& window = *shell->mainWindow();
    window.showNormal();
    window.raise();
    window.activateWindow();
    xdotool({"windowfocus", "--sync", QString::number(window.winId())});
    ASSERT_TRUE(runUntil([&] { return window.isActiveWindow(); }, 10s)) << "the window never had the keyboard";

    ASSERT_TRUE(press("ctrl+shift+p", [&] { return pauseTriggers > 0; }));
    runFor(500ms);  // time for a second delivery to arrive, were there one
    EXPECT_EQ(pauseTriggers, 1);
    EXPECT_TRUE(recorder->paused());
}

// Keys held down past the keyboard's repeat delay act once: the repeats are no new presses.
TEST_F(GlobalKeysTest, HoldingTheKeysActsOnce)
{
    makeKeys();
    ASSERT_TRUE(startRecording());
    x.takeFocus();
    xdotool({"keydown", "ctrl+shift+p"});
    QThread::msleep(1500);  // the server repeats after 660 ms, 25 times a second
    xdotool({"keyup", "p", "shift", "ctrl"});
    ASSERT_TRUE(runUntil([&] { return pauseTriggers > 0; }, 10s));
    runFor(500ms);
    EXPECT_EQ(pauseTriggers, 1);
    EXPECT_TRUE(recorder->paused());
}

}  // namespace
}  // namespace tarvo::test
