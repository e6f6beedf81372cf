#include "session/RecordingsFolder.h"

#include <system_error>

namespace tarvo {

namespace {

std::filesystem::path initialFolder(const Preferences& preferences, const StandardLocations& locations)
{
    // A stored path is used as it is, even if it does not exist yet; an empty one names no
    // folder (it would mean wherever the process happens to run).
    if (auto stored = preferences.string(RecordingsFolder::kPreferenceKey); stored && !stored->empty())
        return std::filesystem::path(*stored);
    return locations.moviesFolder() / "Tarvo录屏";
}

}  // namespace

RecordingsFolder::RecordingsFolder(Preferences& preferences, const StandardLocations& locations, Workspace& workspace)
    : preferences_(preferences),
      workspace_(workspace),
      path_(initialFolder(preferences, locations))
{
}

void RecordingsFolder::choose(std::filesystem::path folder)
{
    // Not tested here: the next start checks it.
    path_ = std::move(folder);
    preferences_.setString(kPreferenceKey, path_.string());
}

void RecordingsFolder::revealLatest() const
{
    std::error_code ec;
    if (latest_ && std::filesystem::exists(*latest_, ec) && workspace_.revealFiles({*latest_}))
        return;
    open();
}

void RecordingsFolder::open() const
{
    std::error_code ignored;
    std::filesystem::create_directories(path_, ignored);
    workspace_.openLocation(path_);
}

}  // namespace tarvo
