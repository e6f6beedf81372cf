#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarvo {

// The per-user preference store.
class Preferences {
public:
    virtual ~Preferences() = default;
    virtual std::optional<std::string> string(const std::string& key) const = 0;
    virtual void setString(const std::string& key, const std::string& value) = 0;
};

// The modal folder chooser.
class FolderPanel {
public:
    virtual ~FolderPanel() = default;
    // Directories only, new ones may be created; starts in `start`; the confirm button reads
    // `prompt`. Nothing when the user cancels.
    virtual std::optional<std::filesystem::path> chooseDirectory(const std::filesystem::path& start,
                                                                 const std::string& prompt) = 0;
};

// Where the platform keeps things for this user.
class StandardLocations {
public:
    virtual ~StandardLocations() = default;
    virtual std::filesystem::path moviesFolder() const = 0;
};

}  // namespace tarvo
