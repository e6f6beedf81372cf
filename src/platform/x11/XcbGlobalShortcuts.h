#pragma once

#include "platform/GlobalShortcuts.h"
#include "platform/x11/XcbConnection.h"

#include <QObject>
#include <QSocketNotifier>

#include <memory>
#include <vector>

namespace tarvo::x11 {

// Global shortcuts as passive key grabs on the root window, on a connection of their own whose
// events a socket notifier reads on the main thread. While a grab holds a key, the X server
// hands its presses to this connection alone, even when the application's own window has the
// focus, so a press never also reaches the window's shortcut. Each key is grabbed with every
// combination of Caps Lock and Num Lock, which would otherwise make the press a different one.
class XcbGlobalShortcuts : public GlobalShortcuts {
public:
    // Throws PlatformError when the X server cannot be reached. Keys another client already
    // grabbed are reported through `handlers.taken` once the event loop runs.
    XcbGlobalShortcuts(std::vector<GlobalShortcut> shortcuts, Handlers handlers);
    ~XcbGlobalShortcuts() override;

private:
    struct Grab {
        std::string id;
        xcb_keycode_t keycode;
        uint16_t modifiers;
    };

    void readEvents();
    void keyPressed(const xcb_key_press_event_t& event);
    void ungrab(const Grab& grab);

    std::shared_ptr<XcbConnection> connection_;
    Handlers handlers_;
    std::vector<Grab> grabs_;
    std::vector<uint16_t> lockCombinations_;
    uint16_t lockMask_ = 0;
    // The last release, to tell the keyboard's auto-repeat (a release and a press at the same
    // time) from a new press: holding the keys must not pause and resume over and over.
    xcb_keycode_t releasedKey_ = 0;
    xcb_timestamp_t releasedAt_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tarvo::x11
