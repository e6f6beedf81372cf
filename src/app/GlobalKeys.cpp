#include "app/GlobalKeys.h"

#include "app/RecordMenu.h"
#include "app/ShellTexts.h"
#include "platform/Error.h"
#include "session/Recorder.h"

#include <QAction>
#include <QKeySequence>

#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {

namespace {

struct Key {
    const char* id;
    const char* description;
    QAction* action;
};

// The action's own key as the desktop's shortcut; none for a key that is no letter or digit.
std::optional<GlobalShortcut> shortcutOf(const Key& key)
{
    const QKeySequence sequence = key.action->shortcut();
    if (sequence.isEmpty())
        return std::nullopt;
    const QKeyCombination combination = sequence[0];
    const int code = combination.key();
    if (!((code >= Qt::Key_A && code <= Qt::Key_Z) || (code >= Qt::Key_0 && code <= Qt::Key_9)))
        return std::nullopt;
    GlobalShortcut shortcut{key.id, key.description, 0,
                            static_cast<char>(std::tolower(static_cast<unsigned char>(code)))};
    const Qt::KeyboardModifiers modifiers = combination.keyboardModifiers();
    if (modifiers & Qt::ControlModifier)
        shortcut.modifiers |= GlobalShortcut::ctrl;
    if (modifiers & Qt::ShiftModifier)
        shortcut.modifiers |= GlobalShortcut::shift;
    if (modifiers & Qt::AltModifier)
        shortcut.modifiers |= GlobalShortcut::alt;
    return shortcut;
}

}  // namespace

GlobalKeys::GlobalKeys(Recorder& recorder, RecordMenu& menu, const GlobalShortcuts::Factory& make,
                       std::function<void()> everywhere)
{
    if (!make)
        return;
    const Key keys[] = {
        {"start", shell::kStart, &menu.start()},
        {"stop", shell::kStop, &menu.stop()},
        {"pause", shell::kPauseOrResume, &menu.pause()},
    };
    std::vector<GlobalShortcut> shortcuts;
    for (const Key& key : keys) {
        if (auto shortcut = shortcutOf(key))
            shortcuts.push_back(std::move(*shortcut));
    }
    GlobalShortcuts::Handlers handlers;
    handlers.activated = [actions = std::vector<Key>(std::begin(keys), std::end(keys))](const std::string& id) {
        for (const Key& key : actions) {
            // A disabled action ignores the trigger: the key obeys the menu's rules.
            if (id == key.id)
                key.action->trigger();
        }
    };
    handlers.taken = [&recorder](const std::vector<GlobalShortcut>& taken) {
        std::vector<std::string> names;
        for (const GlobalShortcut& shortcut : taken)
            names.push_back(shortcut.text());
        recorder.note(shell::globalKeysTakenNotice(names));
    };
    handlers.bound = std::move(everywhere);
    try {
        shortcuts_ = make(std::move(shortcuts), std::move(handlers));
    } catch (const Error&) {
        // The window's own shortcuts still work; a desktop that cannot be reached shows
        // itself in everything else the window does.
    }
}

GlobalKeys::~GlobalKeys() = default;

}  // namespace tarvo
