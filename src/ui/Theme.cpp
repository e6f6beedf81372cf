/*
 * Supplies the colours, fonts and palette that the widgets share. The named colours are
 * function-local statics, built on first use and then returned by reference, so they do not depend
 * on the order in which globals are initialised. The palette is mixed from those same colours,
 * which keeps standard controls in step with hand-painted ones. Fonts start from the application's
 * or the system's font, so font() needs a running QApplication.
 */
#include "ui/Theme.h"

#include <QApplication>
#include <QFontDatabase>

namespace tarvo::ui::theme {

namespace {

QColor rgb(double red, double green, double blue) { return QColor::fromRgbF(red, green, blue, 1.0); }

}  // namespace

const QColor& accent()
{
    // Channels run from 0 to 1; this one is about (168, 240, 130) in steps of 255.
    static const QColor colour = rgb(0.66, 0.94, 0.51);
    return colour;
}

const QColor& recordingRed()
{
    static const QColor colour = rgb(1.0, 0.44, 0.4);
    return colour;
}

const QColor& warningAmber()
{
    static const QColor colour = rgb(0.98, 0.78, 0.36);
    return colour;
}

const QColor& muted()
{
    static const QColor colour = rgb(0.57, 0.61, 0.6);
    return colour;
}

const QColor& surface()
{
    static const QColor colour = rgb(0.105, 0.12, 0.115);
    return colour;
}

const QColor& windowBackground()
{
    static const QColor colour = rgb(0.065, 0.075, 0.07);
    return colour;
}

const QColor& primaryText()
{
    static const QColor colour = QColor::fromRgbF(0.92, 0.93, 0.925, 1.0);
    return colour;
}

// Scales the alpha the colour already has: 0.5 applied to a colour at 0.7 gives 0.35. The argument
// itself is not changed.
QColor withOpacity(const QColor& colour, double opacity)
{
    QColor result = colour;
    result.setAlphaF(static_cast<float>(colour.alphaF() * opacity));
    return result;
}

QColor white(double opacity) { return QColor::fromRgbF(1.0, 1.0, 1.0, static_cast<float>(opacity)); }

QFont font(int pixelSize, QFont::Weight weight, Design design)
{
    QFont result = design == Design::monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                                                : QApplication::font();
    // A size in pixels replaces the point size of the copied font, so the desktop's font size has
    // no effect; the family is kept.
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

QPalette palette()
{
    // Opaque mixes of white over the window background, so that popups and menus, which
    // are windows of their own, look the same as controls on the cards.
    const auto over = [](const QColor& base, double whiteAmount) {
        // Moves each channel toward 1 by the given share of the distance left. For the red of
        // surface() and 0.07 that is 0.105 + 0.895 * 0.07, about 0.168. An amount of 0 gives the
        // base colour and 1 gives white.
        return QColor::fromRgbF(base.redF() + (1 - base.redF()) * whiteAmount,
                                base.greenF() + (1 - base.greenF()) * whiteAmount,
                                base.blueF() + (1 - base.blueF()) * whiteAmount, 1.0);
    };
    const QColor background = windowBackground();
    const QColor dimmed = withOpacity(primaryText(), 0.35);

    QPalette p;
    p.setColor(QPalette::Window, background);
    p.setColor(QPalette::WindowText, primaryText());
    p.setColor(QPalette::Base, over(surface(), 0.03));
    p.setColor(QPalette::AlternateBase, over(surface(), 0.06));
    p.setColor(QPalette::ToolTipBase, over(surface(), 0.08));
    p.setColor(QPalette::ToolTipText, primaryText());
    p.setColor(QPalette::PlaceholderText, muted());
    p.setColor(QPalette::Text, primaryText());
    p.setColor(QPalette::Button, over(surface(), 0.07));
    p.setColor(QPalette::ButtonText, primaryText());
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Light, over(surface(), 0.16));
    p.setColor(QPalette::Midlight, over(surface(), 0.11));
    p.setColor(QPalette::Mid, over(surface(), 0.05));
    p.setColor(QPalette::Dark, over(background, 0.0));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, accent());
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Link, accent());
    p.setColor(QPalette::LinkVisited, accent());

    // setColor() without a group sets the role for all groups, so the disabled colours must come
    // after the general ones or they would be overwritten.
    p.setColor(QPalette::Disabled, QPalette::WindowText, dimmed);
    p.setColor(QPalette::Disabled, QPalette::Text, dimmed);
    p.setColor(QPalette::Disabled, QPalette::ButtonText, dimmed);
    p.setColor(QPalette::Disabled, QPalette::Button, over(surface(), 0.03));
    p.setColor(QPalette::Disabled, QPalette::Base, surface());
    p.setColor(QPalette::Disabled, QPalette::Highlight, withOpacity(accent(), 0.4));
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, withOpacity(Qt::black, 0.6));
    return p;
}

}  // namespace tarvo::ui::theme
