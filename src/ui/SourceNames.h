#pragma once

#include <QString>

#include <cstdint>
#include "platform/CaptureService.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {
class Recorder;
}  // namespace tarvo

namespace tarvo::ui {

// Names of the listed sources, computed again only when the lists or the choice change.
// Naming a display asks the desktop for its screens, which takes round trips to the X server:
// too slow to repeat on every render while a recording ticks.
class SourceNames {
public:
    using Items = std::vector<std::pair<uint32_t, QString>>;  // identifier, menu text

    const Items& displayItems(const Recorder& recorder);
    const Items& windowItems(const Recorder& recorder);
    const std::string& selectionName(const Recorder& recorder);
    // One item per display, named by the region remembered for it (see texts::regionItemText).
    const Items& regionItems(const Recorder& recorder);

private:
    // The records themselves, held so that a new record cannot take the address of an old one.
    using DisplayRecords = std::vector<std::shared_ptr<const Display>>;
    using WindowRecords = std::vector<std::shared_ptr<const Window>>;
    DisplayRecords displayKey_;
    WindowRecords windowKey_;
    Items displayItems_;
    Items windowItems_;
    bool displayItemsValid_ = false;
    bool windowItemsValid_ = false;
    DisplayRecords regionDisplaysKey_;
    std::vector<std::optional<Rect>> regionsKey_;
    Items regionItems_;

    struct SelectionKey {
        bool windowMode = false;
        bool regionMode = false;
        std::optional<Rect> region;
        uint32_t displayID = 0;
        uint32_t windowID = 0;
        DisplayRecords displays;
        WindowRecords windows;
    };
    SelectionKey selectionKey_;
    std::string selectionName_;
    bool selectionValid_ = false;
};

}  // namespace tarvo::ui
