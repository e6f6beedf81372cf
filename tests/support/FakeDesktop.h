#pragma once

#include "platform/Power.h"
#include "platform/Preferences.h"
#include "platform/Workspace.h"
#include "support/FakeWallClock.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {
class CaptureService;
struct RecorderServices;
}  // namespace tarvo

// Desktop services for tests of the session logic: they answer as the test says and remember
// what they were asked. Main thread only.
namespace tarvo::test {

class FakePower : public Power {
public:
    bool grants = true;
    std::vector<std::string> requestedNames;

    std::unique_ptr<PowerAssertion> preventIdleSleep(const std::string& name) override;
    // Assertions handed out and not yet released.
    int held() const { return *held_; }

private:
    std::shared_ptr<int> held_ = std::make_shared<int>(0);
};

class FakeWorkspace : public Workspace {
public:
    bool fileManagerAvailable = true;
    std::vector<std::vector<std::filesystem::path>> revealed;
    std::vector<std::filesystem::path> opened;
    int privacySettingsOpened = 0;
    bool minimises = true;

    bool revealFiles(const std::vector<std::filesystem::path>& files) override;
    void openLocation(const std::filesystem::path& location) override { opened.push_back(location); }
    void openScreenCapturePrivacySettings() override { ++privacySettingsOpened; }
    bool minimisesWindows() const override { return minimises; }
};

class FakeScreens : public Screens {
public:
    std::vector<ScreenInfo> list;
    std::vector<ScreenInfo> screens() const override { return list; }
};

class FakePreferences : public Preferences {
public:
    std::map<std::string, std::string> values;
    std::optional<std::string> string(const std::string& key) const override;
    void setString(const std::string& key, const std::string& value) override { values[key] = value; }
};

class FakeFolderPanel : public FolderPanel {
public:
    std::optional<std::filesystem::path> answer;  // none: the user cancels
    struct Request {
        std::filesystem::path start;
        std::string prompt;
    };
    std::vector<Request> requests;

    std::optional<std::filesystem::path> chooseDirectory(const std::filesystem::path& start,
                                                         const std::string& prompt) override;
};

class FakeStandardLocations : public StandardLocations {
public:
    std::filesystem::path movies = "/home/someone/Videos";
    std::filesystem::path moviesFolder() const override { return movies; }
};

// Every desktop service a recorder and its window need, faked.
struct FakeDesktop {
    FakePower power;
    FakeWorkspace workspace;
    FakeScreens screens;
    FakePreferences preferences;
    FakeFolderPanel folderPanel;
    FakeStandardLocations locations;
    FakeWallClock clock;

    // A recorder's services: `capture`, these fakes, and the product's writer and repair.
    RecorderServices recorderServices(CaptureService& capture);
};

}  // namespace tarvo::test
