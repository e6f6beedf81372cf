/*
 * Spells a shortcut with its modifiers in a fixed order, however their bits were combined.
 */
#include "platform/GlobalShortcuts.h"

#include <cctype>

namespace tarvo {

std::string GlobalShortcut::text() const
{
    std::string text;
    if (modifiers & ctrl)
        text += "Ctrl+";
    if (modifiers & shift)
        text += "Shift+";
    if (modifiers & alt)
        text += "Alt+";
    // toupper() is undefined for negative char values, hence the unsigned cast.
    text += static_cast<char>(std::toupper(static_cast<unsigned char>(key)));
    return text;
}

}  // namespace tarvo
