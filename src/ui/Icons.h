#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace tarvo::ui {

// A freedesktop theme icon, or the bundled SVG of the same meaning when the theme lacks it.
// `bundled` names a file under the ":/icons/" resource folder, without ".svg"; with an empty
// or null `freedesktopName` the bundled icon is used as it is.
//
// Bundled: record-circle, record-circle-fill, workbench, folder, display, arrow-up-right,
// arrow-clockwise, checkmark-shield, exclamationmark-shield, waveform-path, speaker-wave-2,
// largecircle-fill-circle, circle, viewfinder, xmark, stop-fill.
QIcon themedIcon(const char* freedesktopName, const char* bundled);

// The symbols the window shows, each a themed icon with a bundled fallback.
enum class Symbol {
    recordCircle,
    recordCircleFill,
    workbench,  // the current page of the sidebar: a screen with a person
    folder,
    display,
    arrowUpRight,
    arrowClockwise,
    checkmarkShield,
    exclamationmarkShield,
    waveformPath,
    speakerWave2,
    largecircleFillCircle,  // a selected choice
    circle,                 // a choice not selected
    viewfinder,
    xmark,
    stopFill,
    timer,
};

QIcon symbolIcon(Symbol symbol);

// The symbol as a one-colour silhouette `size` pixels square at scale 1, so theme icons take the
// colour the window gives them like the bundled ones. Cached: cheap to ask for on every render.
QPixmap symbolPixmap(Symbol symbol, int size, const QColor& colour, qreal devicePixelRatio = 1.0);

}  // namespace tarvo::ui
