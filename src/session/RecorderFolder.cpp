// The output folder: choosing it, and showing it or the latest recording.
#include "session/Recorder.h"

#include "session/RecorderTexts.h"

#include <system_error>

namespace tarvo {

void Recorder::chooseFolder()
{
    const auto chosen = services_.folderPanel.chooseDirectory(folder_, texts::kFolderPrompt);
    if (!chosen)
        return;
    // Not tested here: the next start checks it.
    publish(folder_, *chosen);
    services_.preferences.setString(kFolderPreferenceKey, chosen->string());
}

void Recorder::revealLatest()
{
    std::error_code ec;
    if (latest_ && std::filesystem::exists(*latest_, ec) && services_.workspace.revealFiles({*latest_}))
        return;
    openFolder();
}

void Recorder::openFolder()
{
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    services_.workspace.openLocation(folder_);
}

std::optional<int64_t> Recorder::availableDiskSpace(const std::filesystem::path& location)
{
    return tarvo::availableDiskSpace(location);
}

}  // namespace tarvo
