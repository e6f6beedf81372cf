#pragma once

#include "platform/Workspace.h"

namespace tarvo::x11 {

// The attached screens as the X server names them (the RandR output name, which is also Qt's
// QScreen::name()), keyed by the display ids the capture service lists.
class XcbScreens final : public Screens {
public:
    std::vector<ScreenInfo> screens() const override;
};

}  // namespace tarvo::x11
