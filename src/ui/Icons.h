#pragma once

#include <QIcon>

namespace tarvo::ui {

// A freedesktop theme icon, or the bundled SVG of the same meaning when the theme lacks it.
// `bundled` names a file under the ":/icons/" resource folder, without ".svg".
QIcon themedIcon(const char* freedesktopName, const char* bundled);

}  // namespace tarvo::ui
