/*
 * Answers requests for desktop services from public fields the test sets. Power, workspace and
 * folder requests are stored before the answer is chosen, so a refused one is still seen.
 */
#include "support/FakeDesktop.h"

#include "platform/ffmpeg/FFmpegRepair.h"
#include "session/Recorder.h"
#include "support/ProductBackends.h"

namespace tarvo::test {

namespace {

class CountedAssertion : public PowerAssertion {
public:
    // The counter is shared, so an assertion released after its FakePower is gone still has
    // something to decrement.
    explicit CountedAssertion(std::shared_ptr<int> held) : held_(std::move(held)) { ++*held_; }
    ~CountedAssertion() override { --*held_; }

private:
    std::shared_ptr<int> held_;
};

}  // namespace

std::unique_ptr<PowerAssertion> FakePower::preventIdleSleep(const std::string& name)
{
    requestedNames.push_back(name);
    // A refusal leaves the count alone: with one assertion out, held() stays 1.
    if (!grants)
        return nullptr;
    return std::make_unique<CountedAssertion>(held_);
}

bool FakeWorkspace::revealFiles(const std::vector<std::filesystem::path>& files)
{
    revealed.push_back(files);
    return fileManagerAvailable;
}

std::optional<std::string> FakePreferences::string(const std::string& key) const
{
    const auto found = values.find(key);
    // A key stored with an empty value is found; an absent key gives nullopt.
    if (found == values.end())
        return std::nullopt;
    return found->second;
}

std::optional<std::filesystem::path> FakeFolderPanel::chooseDirectory(const std::filesystem::path& start,
                                                                      const std::string& prompt)
{
    requests.push_back(Request{start, prompt});
    return answer;
}

RecorderServices FakeDesktop::recorderServices(CaptureService& capture)
{
    // Designated initialisers must keep the order in which RecorderServices declares its members.
    return RecorderServices{
        .capture = capture,
        .power = power,
        .workspace = workspace,
        .screens = screens,
        .preferences = preferences,
        .locations = locations,
        .clock = clock,
        .movie = productMovieBackend(),
        .repairUnfinished = repairUnfinishedRecordings,
    };
}

}  // namespace tarvo::test
