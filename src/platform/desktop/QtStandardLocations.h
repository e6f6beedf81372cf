#pragma once

#include "platform/Preferences.h"

namespace tarvo {

// The XDG user folders as Qt reads them.
class QtStandardLocations : public StandardLocations {
public:
    std::filesystem::path moviesFolder() const override;
};

}  // namespace tarvo
