#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo {

// A key combination the desktop hands to this application whichever program has the keyboard.
struct GlobalShortcut {
    enum Modifier : unsigned { ctrl = 1U << 0U, shift = 1U << 1U, alt = 1U << 2U };

    std::string id;           // stable across runs: a desktop keeps the user's binding under it
    std::string description;  // what the desktop's own dialog and settings show for it
    unsigned modifiers = 0;   // Modifier bits
    char key = 0;             // a lower-case letter or a digit

    // As menus write it: "Ctrl+Shift+S".
    std::string text() const;
};

// The desktop's global shortcuts for the lifetime of this object; released when it goes.
// Handlers run on the main thread, never from within the constructor.
class GlobalShortcuts {
public:
    struct Handlers {
        // One press of the shortcut with this id.
        std::function<void(const std::string& id)> activated;
        // Shortcuts another program already holds, at most once: they work only where the
        // application's own window has the keyboard.
        std::function<void(const std::vector<GlobalShortcut>& taken)> taken;
        // The desktop gives at least one of the shortcuts from any program, at most once.
        std::function<void()> bound;
    };
    using Factory = std::function<std::unique_ptr<GlobalShortcuts>(std::vector<GlobalShortcut>, Handlers)>;

    virtual ~GlobalShortcuts() = default;
};

}  // namespace tarvo
