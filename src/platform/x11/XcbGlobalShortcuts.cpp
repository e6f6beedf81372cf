/*
 * Turns shortcuts into key grabs and key events back into handler calls. The constructor reads the
 * keyboard mapping, works out which lock modifiers to ignore, grabs each shortcut and only then
 * starts to watch the socket. From there readEvents passes presses to keyPressed, which finds the
 * grab and reports its id. The lock combinations are fixed at construction, and grabbing,
 * ungrabbing and matching all depend on the same set; a keyboard layout changed later is not read
 * again.
 */
#include "platform/x11/XcbGlobalShortcuts.h"

#include "platform/Error.h"

#include <QMetaObject>

#include <algorithm>

namespace tarvo::x11 {

namespace {

constexpr xcb_keysym_t kNumLock = 0xff7f;

struct KeyboardMapping {
    Reply<xcb_get_keyboard_mapping_reply_t> reply;
    xcb_keycode_t first = 0;

    // The first key that carries `keysym` in its plain or shifted column.
    xcb_keycode_t keycodeOf(xcb_keysym_t keysym) const
    {
        const int perKey = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply.get());
        const int count = xcb_get_keyboard_mapping_keysyms_length(reply.get());
        for (int i = 0; perKey > 0 && i < count; ++i) {
            // The reply is a flat table with perKey entries for each key, and columns 0 and 1 are
            // the plain and shifted ones. With 7 per key and a first keycode of 8, entry 15 is
            // column 1 of keycode 8 + 2 = 10.
            if (i % perKey < 2 && syms[i] == keysym)
                return static_cast<xcb_keycode_t>(first + i / perKey);
        }
        // Zero can mean "not found" because X keycodes start at 8.
        return 0;
    }
};

KeyboardMapping keyboardMapping(xcb_connection_t* c)
{
    const xcb_setup_t* setup = xcb_get_setup(c);
    KeyboardMapping mapping;
    mapping.first = setup->min_keycode;
    // The count includes both ends: keycodes 8 to 255 make 248, which still fits the uint8_t.
    mapping.reply = reply<xcb_get_keyboard_mapping_reply_t>(
        c, xcb_get_keyboard_mapping_reply,
        xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)));
    if (!mapping.reply)
        throw PlatformError("无法读取 X 服务器的键盘布局");
    return mapping;
}

// The modifier bit Num Lock sets (Mod2 on most keyboards, but the mapping decides); 0 when no
// modifier carries it.
uint16_t numLockMask(xcb_connection_t* c, const KeyboardMapping& keyboard)
{
    const xcb_keycode_t numLock = keyboard.keycodeOf(kNumLock);
    auto mapping = reply<xcb_get_modifier_mapping_reply_t>(c, xcb_get_modifier_mapping_reply, xcb_get_modifier_mapping(c));
    // Unused slots in the modifier table hold 0, so searching for keycode 0 would match one of
    // them and return a wrong modifier.
    if (!mapping || numLock == 0)
        return 0;
    const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mapping.get());
    const int perModifier = mapping->keycodes_per_modifier;
    for (int modifier = 0; modifier < 8; ++modifier) {
        for (int i = 0; i < perModifier; ++i) {
            // The rows stand in the order of the modifier bits, so the row number is the shift:
            // Mod2 is row 4 and gives 1 << 4 = 16.
            if (codes[modifier * perModifier + i] == numLock)
                return static_cast<uint16_t>(1U << modifier);
        }
    }
    return 0;
}

uint16_t xModifiers(unsigned modifiers)
{
    uint16_t mask = 0;
    if (modifiers & GlobalShortcut::ctrl)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & GlobalShortcut::shift)
        mask |= XCB_MOD_MASK_SHIFT;
    // Alt is taken to be Mod1, without asking the modifier mapping as is done for Num Lock.
    if (modifiers & GlobalShortcut::alt)
        mask |= XCB_MOD_MASK_1;
    return mask;
}

}  // namespace

XcbGlobalShortcuts::XcbGlobalShortcuts(std::vector<GlobalShortcut> shortcuts, Handlers handlers)
    : connection_(XcbConnection::open()), handlers_(std::move(handlers))
{
    xcb_connection_t* c = connection_->get();
    const KeyboardMapping keyboard = keyboardMapping(c);
    const uint16_t numLock = numLockMask(c, keyboard);
    lockMask_ = static_cast<uint16_t>(XCB_MOD_MASK_LOCK | numLock);
    // With Caps Lock as 2 and Num Lock as 16 the list becomes 0, 2, 16 and 18. Without a Num Lock
    // modifier the first two are enough, and adding 0 again would only repeat grabs.
    lockCombinations_ = {0, XCB_MOD_MASK_LOCK};
    if (numLock) {
        lockCombinations_.push_back(numLock);
        lockCombinations_.push_back(static_cast<uint16_t>(XCB_MOD_MASK_LOCK | numLock));
    }

    std::vector<GlobalShortcut> taken;
    for (const GlobalShortcut& shortcut : shortcuts) {
        // Letters and digits are their own keysyms in Latin-1.
        const xcb_keycode_t keycode = keyboard.keycodeOf(static_cast<unsigned char>(shortcut.key));
        if (keycode == 0) {
            taken.push_back(shortcut);  // no key to press: only the window's shortcut is left
            continue;
        }
        const Grab grab{shortcut.id, keycode, xModifiers(shortcut.modifiers)};
        // Sent together, checked together: one round trip for all combinations.
        std::vector<xcb_void_cookie_t> cookies;
        for (const uint16_t locks : lockCombinations_)
            cookies.push_back(xcb_grab_key_checked(c, 0, connection_->root(), static_cast<uint16_t>(grab.modifiers | locks),
                                                   keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        bool refused = false;
        for (const xcb_void_cookie_t cookie : cookies) {
            // BadAccess: another client holds this combination.
            const Reply<xcb_generic_error_t> error(xcb_request_check(c, cookie));
            // The check has already run when this line is reached, so each cookie's error is
            // collected even after a first refusal.
            refused = refused || error != nullptr;
        }
        if (refused) {
            // Half a grab would work with some lock states and not others.
            ungrab(grab);
            taken.push_back(shortcut);
            continue;
        }
        grabs_.push_back(grab);
    }
    xcb_flush(c);

    notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readEvents(); });
    if (!taken.empty() && handlers_.taken) {
        // Queued, so the handler runs from the event loop and not inside the constructor. With the
        // notifier as context, the call is dropped if the notifier is destroyed first.
        QMetaObject::invokeMethod(
            notifier_.get(), [this, taken] { handlers_.taken(taken); }, Qt::QueuedConnection);
    }
    if (!grabs_.empty() && handlers_.bound)
        QMetaObject::invokeMethod(notifier_.get(), [this] { handlers_.bound(); }, Qt::QueuedConnection);
}

XcbGlobalShortcuts::~XcbGlobalShortcuts()
{
    // Goes first: it ends the socket callbacks and drops queued handler calls, which all capture
    // `this`.
    notifier_.reset();
    if (connection_->isBroken())
        return;
    for (const Grab& grab : grabs_)
        ungrab(grab);
    xcb_flush(connection_->get());
}

void XcbGlobalShortcuts::ungrab(const Grab& grab)
{
    // Must run over the same combinations as the grabbing loop, or some would stay grabbed.
    for (const uint16_t locks : lockCombinations_)
        xcb_ungrab_key(connection_->get(), grab.keycode, connection_->root(), static_cast<uint16_t>(grab.modifiers | locks));
}

void XcbGlobalShortcuts::readEvents()
{
    xcb_connection_t* c = connection_->get();
    // Reads until the queue is empty. One read of the socket can bring in several events, and the
    // notifier does not fire for those already buffered.
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c)}) {
        // The top bit only marks events sent by another client, so it is masked off before the
        // comparison.
        switch (event->response_type & 0x7f) {
        case XCB_KEY_PRESS:
            keyPressed(*reinterpret_cast<const xcb_key_press_event_t*>(event.get()));
            break;
        case XCB_KEY_RELEASE: {
            const auto* release = reinterpret_cast<const xcb_key_release_event_t*>(event.get());
            releasedKey_ = release->detail;
            releasedAt_ = release->time;
            break;
        }
        default:
            break;
        }
    }
    // A server that went away leaves the socket readable for ever: stop listening.
    if (connection_->isBroken())
        notifier_->setEnabled(false);
}

void XcbGlobalShortcuts::keyPressed(const xcb_key_press_event_t& event)
{
    const bool repeat = event.detail == releasedKey_ && event.time == releasedAt_;
    if (repeat)
        return;
    // Drops the lock bits and, with 0xff, the pointer buttons above the eight modifiers.
    // Ctrl+Shift with Num Lock on Mod2 arrives as 4 + 1 + 16 = 21; without the lock mask 18 it is
    // 5, the value stored in the grab.
    const auto modifiers = static_cast<uint16_t>(event.state & ~lockMask_ & 0xff);
    const auto found = std::find_if(grabs_.begin(), grabs_.end(), [&](const Grab& grab) {
        return grab.keycode == event.detail && grab.modifiers == modifiers;
    });
    if (found != grabs_.end() && handlers_.activated)
        handlers_.activated(found->id);
}

}  // namespace tarvo::x11
