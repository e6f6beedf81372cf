#pragma once

#include "platform/Workspace.h"

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::portal {

// A screen as Qt knows it on a Wayland desktop, numbered from 1 in Qt's order.
struct ScreenRecord {
    uint32_t id = 0;
    std::string name;
    int width = 0;   // pixels; 0 when not known
    int height = 0;
    double x = 0;
    double y = 0;
};

// Qt's screens when the program runs with a graphical platform; otherwise one screen that
// the desktop's dialog chooses, of a size known only once chosen.
std::vector<ScreenRecord> screenRecords();

class PortalScreens final : public Screens {
public:
    std::vector<ScreenInfo> screens() const override;
};

}  // namespace tarvo::portal
