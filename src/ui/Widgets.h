#pragma once

#include "ui/Icons.h"

#include <QAbstractButton>
#include <QColor>
#include <QMargins>
#include <QWidget>

#include <optional>
#include <utility>

class QPainter;

// Small painted widgets of the window. Each paints itself from a few values and repaints only
// when one of them changes, so rendering the recorder into them every time is cheap.
namespace tarvo::ui {

// Draws one line of text vertically centred in `box` by the metrics of the font itself. Chinese
// glyphs come from a fallback font whose line box is much taller than its glyphs; centring by
// that box would push Latin descenders out of tight boxes and make every text row taller.
void drawTextLine(QPainter& painter, const QRect& box, Qt::Alignment horizontal, const QString& text);

// The outline that shows which control the keyboard is on, once the keyboard moved the focus.
void drawFocusRing(QPainter& painter, const QWidget& widget, double radius);

// Fades what follows for a disabled control, or a pressed one.
void dimForState(QPainter& painter, const QWidget& widget, bool down);

// A symbol in one colour at `topLeft`, `size` points square.
void drawSymbol(QPainter& painter, const QWidget& widget, Symbol symbol, int size, const QColor& colour, QPoint topLeft);

// Text on at most `maxLines` lines (0: as many as it needs), shortened with an ellipsis where it
// does not fit. Its colour stays the same when the widget is disabled.
class ElidedLabel : public QWidget {
    Q_OBJECT

public:
    ElidedLabel(Qt::TextElideMode mode, int maxLines, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    const QColor& colour() const { return colour_; }
    void setColour(const QColor& colour);
    void setAlignment(Qt::Alignment alignment);
    // Part of a control's label: dims with the control instead of keeping its colour.
    void setDimsWhenDisabled(bool dims);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return maxLines_ != 1; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QStringList linesFor(int width) const;
    void forgetLayout();

    // Layouts ask for the height at the same few widths again and again; laying out the text
    // for each question would make every render slow.
    mutable int heightWidth_ = -1;
    mutable int height_ = 0;
    QString text_;
    QColor colour_;
    Qt::TextElideMode mode_;
    int maxLines_;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
    bool dimsWhenDisabled_ = false;
};

// A borderless button of an optional symbol, a text and an optional trailing symbol, with
// padding and an optional rounded background. Also used, not interactive, for plain labels
// that look like one.
class FlatButton : public QAbstractButton {
    Q_OBJECT

public:
    FlatButton(const QString& text, const QFont& font, const QColor& colour, QWidget* parent = nullptr);

    void setLeadingSymbol(Symbol symbol, int size);
    void setTrailingSymbol(Symbol symbol, int size);
    void setColour(const QColor& colour);
    void setPadding(const QMargins& padding);
    void setSpacing(int spacing);
    void setBackground(const QColor& colour, int radius);
    // Takes the full width offered, content at the leading edge, trailing symbol at the end.
    void setFillWidth(bool fill);
    // A label that looks like the button: no focus, no clicks.
    void setInteractive(bool interactive);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct SymbolSlot {
        Symbol symbol;
        int size;
    };
    int contentWidth() const;

    QColor colour_;
    std::optional<SymbolSlot> leading_;
    std::optional<SymbolSlot> trailing_;
    QMargins padding_;
    int spacing_ = 8;
    QColor background_;
    int radius_ = 0;
    bool fillWidth_ = false;
};

// A capsule with a short text, such as the "推荐" badge.
class Badge : public QWidget {
    Q_OBJECT

public:
    Badge(const QString& text, const QColor& colour, QWidget* parent = nullptr);
    const QString& text() const { return text_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    QColor colour_;  // dims with the control it labels
};

// A symbol of a given size and colour as a widget; repaints only when they change.
class SymbolView : public QWidget {
    Q_OBJECT

public:
    SymbolView(Symbol symbol, int size, const QColor& colour, QWidget* parent = nullptr);
    Symbol symbol() const { return symbol_; }
    const QColor& colour() const { return colour_; }
    void setSymbol(Symbol symbol, const QColor& colour);
    void setDimsWhenDisabled(bool dims) { dimsWhenDisabled_ = dims; }
    QSize sizeHint() const override { return {size_, size_}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol symbol_;
    int size_;
    QColor colour_;
    bool dimsWhenDisabled_ = false;
};

// Sets a value and tells whether it changed.
template <typename T, typename U>
bool assign(T& field, U&& value)
{
    if (field == value)
        return false;
    field = std::forward<U>(value);
    return true;
}

}  // namespace tarvo::ui
