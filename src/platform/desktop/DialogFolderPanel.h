#pragma once

#include "platform/Preferences.h"

namespace tarvo {

// A modal QFileDialog that picks one directory.
class DialogFolderPanel : public FolderPanel {
public:
    std::optional<std::filesystem::path> chooseDirectory(const std::filesystem::path& start,
                                                         const std::string& prompt) override;
};

}  // namespace tarvo
