// Listing sources through the recorder, keeping the choice valid, and the output folder actions.
#include "session/RecorderTexts.h"
#include "session/SessionFixture.h"
#include "support/AwaitTask.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tarvo::test {
namespace {

using RecorderSources = SessionTest;

// Keeps the order of the recorder's listing, so a comparison with a literal vector checks the
// order as well as which displays are there.
std::vector<uint32_t> displayIds(const Recorder& r)
{
    std::vector<uint32_t> ids;
    for (const auto& display : r.displays())
        ids.push_back(display->displayID);
    return ids;
}

std::vector<uint32_t> windowIds(const Recorder& r)
{
    std::vector<uint32_t> ids;
    for (const auto& window : r.windows())
        ids.push_back(window->windowID);
    return ids;
}

// Covers the filter, the order and the default choice on a first listing, then runs one recorder
// through four further listings to see what becomes of a choice that was made before each of them.
TEST_F(RecorderSources, ListsRecordableWindowsInOrderAndKeepsAValidChoice)
{
    using S = ScriptedCaptureService;
    capture.content.displays = {S::display(7, 320, 180), S::display(8, 640, 360)};
    // Only 21 and 23 should survive: 22 carries the application's own bundle identifier, 24 has an
    // empty title and 25 is just 30 high. They are given in the order expected back, so a filter
    // that reorders what is left fails too.
    capture.content.windows = {
        S::window(21, "终端", "编译日志", 400, 300),
        S::window(22, "Tarvo录屏", "主窗口", 1000, 730, std::string(sources::kOwnBundleIdentifier)),
        S::window(23, "编辑器", "草稿", 400, 300),
        S::window(24, "编辑器", "", 400, 300),    // no title
        S::window(25, "面板", "顶栏", 1920, 30),  // too low
    };
    Recorder& r = makeRecorder();
    testing::awaitTask(r.loadSources());
    EXPECT_EQ(capture.contentRequests, 1);
    EXPECT_EQ(displayIds(r), (std::vector<uint32_t>{7, 8}));
    EXPECT_EQ(windowIds(r), (std::vector<uint32_t>{21, 23}));  // 终端 < 编辑器 by code point
    EXPECT_EQ(r.displayID(), 7u);
    EXPECT_EQ(r.windowID(), 21u);
    EXPECT_FALSE(r.loading());
    EXPECT_TRUE(r.permissionGranted());

    // An ID of 0 stands for no choice, both in what is set before the listing and in what is
    // expected after it.
    struct Case {
        const char* name;
        std::vector<uint32_t> displaysNow;
        std::vector<uint32_t> windowsNow;
        uint32_t chosenDisplay;
        uint32_t chosenWindow;
        uint32_t displayAfter;
        uint32_t windowAfter;
    };
    const Case cases[] = {
        {"both still there", {7, 8}, {21, 23}, 8, 23, 8, 23},
        {"choice gone: the first", {7}, {21}, 8, 23, 7, 21},
        {"nothing left: none", {}, {}, 7, 21, 0, 0},
        {"none chosen: the first", {8}, {23}, 0, 0, 8, 23},
    };
    // The recorder is shared by the cases, so each one sets both choices itself instead of
    // inheriting those the case before left. They are set before the new listing: in the second
    // case 8 and 23 are chosen, only 7 and 21 are then listed, and the choice falls to those.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        capture.content.displays.clear();
        for (const uint32_t id : c.displaysNow)
            capture.content.displays.push_back(S::display(id, 320, 180));
        capture.content.windows.clear();
        // Titled and 400 by 300, like the windows that passed the filter above, so only presence
        // in the listing decides the outcome.
        for (const uint32_t id : c.windowsNow)
            capture.content.windows.push_back(S::window(id, "应用", "窗口 " + std::to_string(id), 400, 300));
        r.setDisplayID(c.chosenDisplay);
        r.setWindowID(c.chosenWindow);
        testing::awaitTask(r.loadSources());
        EXPECT_EQ(r.displayID(), c.displayAfter);
        EXPECT_EQ(r.windowID(), c.windowAfter);
    }
}

TEST_F(RecorderSources, AFailedListingKeepsWhatWasListedAndExplains)
{
    // A good listing comes first, so that there is a display and a choice for the failed one to
    // keep.
    Recorder& r = makeRecorder();
    testing::awaitTask(r.loadSources());
    ASSERT_EQ(displayIds(r), std::vector<uint32_t>{1});

    capture.contentError = "无法连接到 X 服务器";
    capture.permission = false;
    testing::awaitTask(r.loadSources());
    // The general text comes first and the service's own cause follows on a new line; the
    // permission is missing here, which is what brings in the general text.
    EXPECT_EQ(r.error(), std::string(texts::kListingFailed) + "\n无法连接到 X 服务器");
    EXPECT_EQ(displayIds(r), std::vector<uint32_t>{1});
    EXPECT_EQ(r.displayID(), 1u);
    EXPECT_FALSE(r.permissionGranted());
    EXPECT_FALSE(r.loading());

    // The next good listing clears the message.
    capture.contentError.reset();
    capture.permission = true;
    testing::awaitTask(r.loadSources());
    EXPECT_EQ(r.error(), std::nullopt);
    EXPECT_TRUE(r.permissionGranted());
}

// A listing that fails says its own cause; only a missing permission leads with the advice to
// allow the recording in the settings, and only then are the settings offered.
TEST_F(RecorderSources, AFailedListingNamesOnlyTheCauseThatApplies)
{
    struct Case {
        const char* name;
        FailureCause cause;
        const char* description;
        bool permissionMissing;
    };
    const Case cases[] = {
        {"permission", FailureCause::permission, "桌面的录屏接口出错（org.freedesktop.portal.Error.NotAllowed）", true},
        {"no portal", FailureCause::noCaptureService,
         "这个桌面没有提供录屏接口（xdg-desktop-portal 的 ScreenCast），无法在 Wayland 上录屏。（The name "
         "org.freedesktop.portal.Desktop was not provided by any .service files）",
         false},
        {"no display", FailureCause::noDisplay, "无法连接图形桌面（X 服务器，未设置 DISPLAY）", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Permission is refused in all three cases, so the cause alone must tell them apart. It is
        // set both as the refusal and as the error's cause because permissionMissing() is checked
        // twice, before any listing and after one has failed.
        capture.permission = false;
        capture.refusal = c.cause;
        capture.contentError = c.description;
        capture.errorCause = c.cause;
        Recorder& r = makeRecorder();
        EXPECT_EQ(r.permissionMissing(), c.permissionMissing) << "before any listing";
        testing::awaitTask(r.loadSources());
        EXPECT_EQ(r.error(), c.permissionMissing ? std::string(texts::kListingFailed) + "\n" + c.description
                                                 : std::string(c.description));
        EXPECT_EQ(r.permissionMissing(), c.permissionMissing);
    }
}

TEST_F(RecorderSources, ListsOnceAtATimeAndNeverWhileRecording)
{
    Recorder& r = makeRecorder();
    // Long enough that the first listing is still waiting for its answer when the second is asked
    // for.
    capture.answerDelay = 200ms;
    auto first = r.loadSources();
    EXPECT_TRUE(r.loading());
    auto second = r.loadSources();  // while the first is under way: nothing
    // The second call is awaited first: it finishes without a request of its own, and the count of
    // 1 below covers both calls.
    testing::awaitTask(std::move(second));
    testing::awaitTask(std::move(first));
    EXPECT_EQ(capture.contentRequests, 1);

    capture.answerDelay = 5ms;
    r.setSystemSound(false);
    ASSERT_TRUE(startRecording());
    // Counted once the recording runs, so requests made while starting it don't matter, only one
    // made by the call below.
    const int before = capture.contentRequests;
    testing::awaitTask(r.loadSources());
    EXPECT_EQ(capture.contentRequests, before);
    EXPECT_FALSE(r.loading());
    ASSERT_TRUE(stopRecording());
}

// Two listings of the inputs under way (the audio card shown, then the microphone switched on):
// the newer one's answer stands, even when the older one answers after it.
TEST_F(RecorderSources, AnOlderInputListingThatAnswersLateDoesNotUndoANewerOne)
{
    // These hold back the first listing's answer until the newer one has been taken in. The count
    // is atomic because the listing function runs off the test's thread; on it, the wait would
    // block the very code that releases it.
    std::mutex mutex;
    std::condition_variable released;
    bool releaseFirst = false;
    std::atomic<int> calls = 0;
    listInputs = [&] {
        // The first caller blocks and later answers with a device; later callers answer at once
        // with an empty list.
        if (++calls == 1) {
            std::unique_lock lock(mutex);
            released.wait(lock, [&] { return releaseFirst; });
            return std::vector<AudioInputDevice>{{"usb-mic", "USB 麦克风"}};  // unplugged since
        }
        return std::vector<AudioInputDevice>{};
    };
    Recorder& r = makeRecorder();
    auto older = r.loadInputs();
    // The older listing must have taken call number 1 before the newer one starts; otherwise the
    // newer could be the one that blocks, and awaiting it would never end.
    ASSERT_TRUE(runUntil([&] { return calls == 1; }));
    testing::awaitTask(r.loadInputs());
    EXPECT_TRUE(r.inputs().empty());
    {
        // Set under the mutex, so the change can't fall between the waiter's look at the flag and
        // its going to sleep, where the notification would be lost.
        std::lock_guard lock(mutex);
        releaseFirst = true;
    }
    released.notify_all();
    // Awaited so that the late answer has arrived before the check, and so that the listing
    // function is done with the locals it holds by reference.
    testing::awaitTask(std::move(older));
    EXPECT_TRUE(r.inputs().empty()) << "the stale listing replaced the newer one";
}

TEST_F(RecorderSources, LoadsByItselfOnlyWithPermissionAndNothingListedYet)
{
    struct Case {
        bool permission;
        bool listedBefore;
        int requests;
    };
    const Case cases[] = {{true, false, 1}, {false, false, 0}, {true, true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.permission << c.listedBefore);
        // Allowed at first in every case, so the earlier listing can succeed; the case's own
        // permission is set after it.
        capture.permission = true;
        Recorder& r = makeRecorder();
        if (c.listedBefore)
            testing::awaitTask(r.loadSources());
        capture.permission = c.permission;
        // Leaves out the earlier listing's request, so only what the automatic load asks for is
        // counted.
        capture.contentRequests = 0;
        testing::awaitTask(r.autoLoadIfAuthorized());
        EXPECT_EQ(capture.contentRequests, c.requests);
        // The permission shown is up to date even in the cases where nothing was listed.
        EXPECT_EQ(r.permissionGranted(), c.permission);
    }
}

TEST_F(RecorderSources, RevealShowsTheLatestFileElseOpensTheFolder)
{
    Recorder& r = makeRecorder();
    // Nothing recorded yet: the folder, created for the purpose.
    r.revealLatest();
    EXPECT_TRUE(workspace.revealed.empty());
    EXPECT_EQ(workspace.opened, std::vector<fs::path>{folder});
    EXPECT_TRUE(fs::is_directory(folder));

    r.setSystemSound(false);
    ASSERT_TRUE(startRecording());
    runFor(300ms);
    ASSERT_TRUE(stopRecording());
    ASSERT_TRUE(r.latest());
    r.revealLatest();
    EXPECT_EQ(workspace.revealed, std::vector<std::vector<fs::path>>{{*r.latest()}});

    // No file manager on the bus, or the file was deleted meanwhile: the folder instead.
    workspace.fileManagerAvailable = false;
    r.revealLatest();
    // Available again, so that in the next call the deleted file is the only reason to fall back
    // to the folder.
    workspace.fileManagerAvailable = true;
    fs::remove(*r.latest());
    r.revealLatest();
    // The two are the successful reveal and the one tried without a file manager. The folder was
    // opened three times: before any recording, after that failed try, and for the deleted file.
    EXPECT_EQ(workspace.revealed.size(), 2u);  // a vanished file is not asked for
    EXPECT_EQ(workspace.opened, (std::vector<fs::path>{folder, folder, folder}));
}

}  // namespace
}  // namespace tarvo::test
