#pragma once

#include "platform/GlobalShortcuts.h"

#include <functional>
#include <memory>

namespace tarvo {

class Recorder;
class RecordMenu;

// The "录制" menu's keys (start, stop, pause) from any program: each global shortcut triggers
// its menu action, so a key does what the item does and only when the item can be chosen.
// Keys another program holds are said once in the notice line; they keep working where the
// window has the keyboard, through the action's own shortcut.
class GlobalKeys {
public:
    // No global keys when `make` is empty or the desktop cannot give them; `everywhere` runs
    // once the desktop gives them.
    GlobalKeys(Recorder& recorder, RecordMenu& menu, const GlobalShortcuts::Factory& make,
               std::function<void()> everywhere = {});
    ~GlobalKeys();

    GlobalKeys(const GlobalKeys&) = delete;
    GlobalKeys& operator=(const GlobalKeys&) = delete;

private:
    std::unique_ptr<GlobalShortcuts> shortcuts_;
};

}  // namespace tarvo
