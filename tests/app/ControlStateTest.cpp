// What the D-Bus control publishes of the recorder, over a real Recorder on the scripted
// capture service: the seconds that go with a phase are those of the recording it names.

#include "app/ControlService.h"
#include "session/SessionFixture.h"

#include <QDBusConnection>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::test {
namespace {

class ControlStateTest : public SessionTest {
protected:
    // A connection that never connected: the service publishes its state to this process only.
    ControlService& makeService()
    {
        makeRecorder();
        service_ = std::make_unique<ControlService>(*recorder, remote::recorderActions(*recorder),
                                                    ControlService::Claim::yield,
                                                    QDBusConnection(QStringLiteral("tarvo-no-bus")));
        QObject::connect(service_.get(), &ControlService::StateChanged, service_.get(),
                         [this](const QString& phase, qlonglong seconds, const QString&, const QString&) {
                             published.push_back(phase.toStdString() + " " + std::to_string(seconds));
                         });
        return *service_;
    }

    ~ControlStateTest() override { service_.reset(); }

    std::vector<std::string> published;

private:
    std::unique_ptr<ControlService> service_;
};

// The second recording of one application starts at 0, not at the seconds since the first
// one began: a status bar following the state never shows another recording's clock.
TEST_F(ControlStateTest, EachRecordingIsPublishedFromZero)
{
    makeService();
    ASSERT_TRUE(startRecording());
    ASSERT_TRUE(runUntil([&] { return recorder->recordedSeconds() >= 2.2; }));
    ASSERT_TRUE(stopRecording());

    published.clear();
    ASSERT_TRUE(startRecording());
    runFor(300ms);
    ASSERT_TRUE(stopRecording());

    std::vector<std::string> recording;
    for (const std::string& line : published)
        if (line.starts_with("recording"))
            recording.push_back(line);
    ASSERT_FALSE(recording.empty()) << testing::PrintToString(published);
    EXPECT_EQ(recording.front(), "recording 0") << testing::PrintToString(published);
    for (const std::string& line : recording)
        EXPECT_EQ(line, "recording 0") << "the second recording is not a second old yet: "
                                       << testing::PrintToString(published);
}

}  // namespace
}  // namespace tarvo::test
