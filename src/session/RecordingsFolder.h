#pragma once

#include "platform/Preferences.h"
#include "platform/Workspace.h"

#include <filesystem>
#include <optional>

namespace tarvo {

// The folder recordings are saved to, as the user chose and stored it, and the latest
// recording in it; showing either on the desktop. The user's choice comes from the window's
// folder dialog; the folder itself is only checked when a recording starts.
class RecordingsFolder {
public:
    static constexpr const char* kPreferenceKey = "recordingFolder";

    // The referenced services outlive this.
    RecordingsFolder(Preferences& preferences, const StandardLocations& locations, Workspace& workspace);

    const std::filesystem::path& path() const { return path_; }
    const std::optional<std::filesystem::path>& latest() const { return latest_; }

    // The folder the user chose: used from now on and remembered.
    void choose(std::filesystem::path folder);
    void setLatest(std::optional<std::filesystem::path> file) { latest_ = std::move(file); }

    // The latest recording in the file manager, else the folder.
    void revealLatest() const;
    // The folder in the file manager, made first if it is not there yet.
    void open() const;

private:
    Preferences& preferences_;
    Workspace& workspace_;
    std::filesystem::path path_;
    std::optional<std::filesystem::path> latest_;
};

}  // namespace tarvo
