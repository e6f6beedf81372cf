/*
 * Runs a Recorder on a scripted capture service inside a temporary folder and spins a Qt event
 * loop while a test waits, so that the recorder's work goes on meanwhile. A test adjusts the
 * fixture's members, builds the recorder, then starts and stops it; startRecording builds one if
 * there is none, while stopRecording and settles need one to exist. The free functions at the end
 * read results back: picture colours and the drop count in a notice.
 */
#include "session/SessionFixture.h"

#include <QEventLoop>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <cstdlib>


namespace tarvo::test {

// The condition is checked before the loop, about every 2 ms in it, and once more after it. The
// last look decides the result, so a condition met just at the deadline still counts, and one that
// no longer holds does not.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    if (done())
        return true;
    QEventLoop loop;
    // The conditions include files and other threads, which send no signal: look again often.
    QTimer recheck;
    recheck.setInterval(2ms);
    QObject::connect(&recheck, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    recheck.start();
    deadline.start(timeout);
    loop.exec();
    return done();
}

// Sleeping instead would hold up the timers and queued signals of this thread.
void runFor(std::chrono::milliseconds duration)
{
    QEventLoop loop;
    QTimer::singleShot(duration, &loop, &QEventLoop::quit);
    loop.exec();
}

std::vector<std::string> filesIn(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code a missing folder gives an empty list instead of an exception. Directory
    // order is unspecified, hence the sort below.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

SessionTest::SessionTest()
{
    root = fs::temp_directory_path() /
           ("tarvo-session-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    fs::create_directories(root);
    // Only named here, not created, unlike root.
    folder = root / "Recordings";
    preferences.values[Recorder::kFolderPreferenceKey] = folder.string();
    locations.movies = root / "Videos";
    capture.content.displays = {ScriptedCaptureService::display(1, 320, 180)};
    capture.content.windows = {ScriptedCaptureService::window(11, "Editor", "Notes", 200, 120, "org.example.editor")};
}

SessionTest::~SessionTest()
{
    if (recorder) {
        // A recorder is only let go when nothing of it runs any more.
        EXPECT_TRUE(settles());
        recorder.reset();
    }
    // Mounts go after the recorder that may still use them and before root is removed, the newest
    // first.
    while (!mounts_.empty())
        mounts_.pop_back();
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

// The writer, free-space and input hooks look at the fixture when called, so a test may replace
// them after this call; the others are assigned as they stand now. A second call replaces the
// recorder, and references to the earlier one dangle.
Recorder& SessionTest::makeRecorder()
{
    RecorderServices services = recorderServices(capture);
    services.movie.makeWriter = [this](const fs::path& url, FileType type) { return makeWriter(url, type); };
    services.ownBundleIdentifier = ownBundleIdentifier;
    services.measureSpace = [this](const fs::path& path) { return measureSpace(path); };
    services.checkSystemSound = checkSystemSound;
    services.listInputs = [this] { return listInputs ? listInputs() : std::vector<AudioInputDevice>(); };
    services.listSoundApplications = listSoundApplications;
    services.makeMicrophone = makeMicrophone;
    services.makeSystemSound = makeSystemSound;
    recorder = std::make_unique<Recorder>(services);
    return *recorder;
}

::testing::AssertionResult SessionTest::startRecording()
{
    if (!recorder)
        makeRecorder();
    recorder->setCountdownEnabled(false);
    recorder->start();
    // A start that fails ends idle with no start task left; watching for that reports the
    // recorder's error at once instead of waiting for the timeout.
    runUntil([&] { return recorder->phase() == Phase::recording || (!recorder->hasStartTask() && recorder->phase() == Phase::idle); });
    if (recorder->phase() != Phase::recording)
        return ::testing::AssertionFailure() << "no recording: " << recorder->error().value_or("(no error)");
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SessionTest::firstPictureDelivered()
{
    if (!runUntil([&] { return !capture.deliveredFrames().empty(); }))
        return ::testing::AssertionFailure() << "no picture was delivered";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SessionTest::stopRecording()
{
    // The two times bracket the call, so the moment of the stop lies between them; tests use them
    // as lower and upper bounds.
    stopRequestedAt = hostTimeNow();
    auto stopping = recorder->stop();
    stopReturnedAt = hostTimeNow();
    if (!runUntil([&] { return stopping.isReady(); }))
        return ::testing::AssertionFailure() << "the stop did not end";
    if (recorder->phase() != Phase::idle)
        return ::testing::AssertionFailure() << "not idle after the stop";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SessionTest::settles()
{
    // Idle alone is not enough: a start task or an abandoned preparation may still be running in
    // that phase.
    if (runUntil([&] {
            return recorder->phase() == Phase::idle && !recorder->hasStartTask()
                && recorder->abandonedPreparations() == 0;
        }))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the recorder is still busy";
}

bool SessionTest::mountTmpfs(const fs::path& dir, const std::string& options, bool readOnly)
{
    auto mount = std::make_unique<TmpfsMount>(dir, options, readOnly);
    if (!mount->mounted())
        return false;
    mounts_.push_back(std::move(mount));
    return true;
}

PhaseLog::PhaseLog(Recorder& recorder)
{
    // The signal also comes for other changes, so only a new phase or countdown value adds an
    // entry. The lambda holds this and the recorder by reference: the log must not move while
    // connected.
    const auto note = [this, &recorder] {
        if (!entries_.empty() && entries_.back().phase == recorder.phase() && entries_.back().countdown == recorder.countdown())
            return;
        entries_.push_back(Entry{recorder.phase(), recorder.countdown(), std::chrono::steady_clock::now() - begun_});
    };
    note();
    connection_ = QObject::connect(&recorder, &Recorder::changed, note);
}

bool PhaseLog::passedThrough(Phase phase) const
{
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.phase == phase; });
}

// Averages rows height/2 and below, rows 90 to 179 of a 180-row picture. Pixels take four bytes,
// in the order blue, green, red; the fourth is skipped.
ScriptedCaptureService::Colour lowerHalfColour(const PixelBuffer& picture)
{
    int64_t sums[3] = {0, 0, 0};
    int64_t count = 0;
    for (int y = picture.height() / 2; y < picture.height(); ++y) {
        const uint8_t* row = picture.row(y);
        for (int x = 0; x < picture.width(); ++x) {
            for (int c = 0; c < 3; ++c)
                sums[c] += row[4 * x + c];
            ++count;
        }
    }
    if (count == 0)
        return {};
    return {static_cast<int>(sums[0] / count), static_cast<int>(sums[1] / count), static_cast<int>(sums[2] / count)};
}

bool closeColours(const ScriptedCaptureService::Colour& a, const ScriptedCaptureService::Colour& b, int tolerance)
{
    return std::abs(a.blue - b.blue) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
           std::abs(a.red - b.red) <= tolerance;
}

int64_t droppedIn(const std::string& notice)
{
    // Other parts in brackets (a sound stall) may follow the drops.
    const std::string open = "（";
    const auto drops = notice.find(" 帧丢弃");
    // Searching backwards finds the bracket that opens the drop part: in "15.7 MB（3 帧丢弃，可改用 30
    // FPS）" the number starts right after it, and stoll stops at the blank, giving 3. The bracket
    // is several bytes long in UTF-8, hence open.size().
    const auto at = drops == std::string::npos ? std::string::npos : notice.rfind(open, drops);
    if (at == std::string::npos)
        return 0;
    return std::stoll(notice.substr(at + open.size()));
}

}  // namespace tarvo::test
