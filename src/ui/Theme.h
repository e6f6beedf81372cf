#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

// The window's dark look: its five named colours, its fonts and its palette. The window is
// dark whatever the desktop's theme, so none of this reads the system palette.
namespace tarvo::ui::theme {

const QColor& accent();        // brand, selection, links, the record button
const QColor& recordingRed();  // everything that says a recording runs
const QColor& warningAmber();  // countdown, starting, saving; missing permission or windows
const QColor& muted();         // secondary texts and icons
const QColor& surface();       // the cards
const QColor& windowBackground();
const QColor& primaryText();   // light text of the dark appearance

QColor withOpacity(const QColor& colour, double opacity);
QColor white(double opacity);

enum class Design { standard, monospaced };

// The system font (or its fixed-width companion) at `pixelSize`; sizes are points, one point
// one pixel at scale 1.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal, Design design = Design::standard);

// Dark palette for the window and every widget in it; disabled controls are dimmed.
QPalette palette();

}  // namespace tarvo::ui::theme
