/*
 * Measures and paints the small controls of the window with QPainter, without going through a
 * style. A setter stores its value, then asks for a repaint, a new layout or both, depending on
 * whether the value affects looks, size or both. The size hints and the paint code work from the
 * same font metrics, paddings and gaps, so a change to one side needs the same change on the
 * other. Painting starts by setting the opacity for the widget's state, which then applies to what
 * is drawn after it, and ends, for buttons, with the focus ring. In the text label, one
 * line-breaking routine serves both the height calculation and the painting, so the two agree on
 * the number of lines.
 */
#include "ui/Widgets.h"

#include "ui/Theme.h"

#include <QEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace tarvo::ui {

namespace {
constexpr double kDisabledOpacity = 0.4;
constexpr double kPressedOpacity = 0.65;
}  // namespace

void dimForState(QPainter& painter, const QWidget& widget, bool down)
{
    // Disabled wins over pressed, so the two opacities are never multiplied. An enabled widget
    // that is not down leaves the painter's opacity as it was.
    if (!widget.isEnabled())
        painter.setOpacity(kDisabledOpacity);
    else if (down)
        painter.setOpacity(kPressedOpacity);
}

void drawSymbol(QPainter& painter, const QWidget& widget, Symbol symbol, int size, const QColor& colour, QPoint topLeft)
{
    // The pixmap is requested for the widget's own pixel ratio, so the symbol is rendered for the
    // screen the widget is on; `size` stays in logical units.
    painter.drawPixmap(topLeft, symbolPixmap(symbol, size, colour, widget.devicePixelRatioF()));
}

void drawTextLine(QPainter& painter, const QRect& box, Qt::Alignment horizontal, const QString& text)
{
    const QFontMetrics metrics(painter.font());
    const int width = metrics.horizontalAdvance(text);
    // `x` is the left edge of the text. QRect::right() is left + width - 1, so right alignment
    // adds the 1 back: a box at 0 of width 100 with text 30 wide starts at 70. Text wider than the
    // box is not clipped or shortened here; callers that need that elide it first.
    int x = box.left();
    if (horizontal & Qt::AlignHCenter)
        x += (box.width() - width) / 2;
    else if (horizontal & Qt::AlignRight)
        x = box.right() + 1 - width;
    // drawText with a point takes the baseline, not the top. With a box top of 10 and height 30,
    // and a font of height 20 and ascent 15, the baseline is 10 + 5 + 15 = 30.
    const int baseline = box.top() + (box.height() - metrics.height()) / 2 + metrics.ascent();
    painter.drawText(QPoint(x, baseline), text);
}

void drawFocusRing(QPainter& painter, const QWidget& widget, double radius)
{
    // Only for keyboard users, as the platform's own controls do: a click gives no ring.
    if (!widget.hasFocus() || !widget.window()->testAttribute(Qt::WA_KeyboardFocusChange))
        return;
    painter.save();
    // Undoes any dimming set earlier in the same paint, so the ring has the same strength on a
    // pressed button; save and restore keep this from leaking to the caller.
    painter.setOpacity(1.0);
    painter.setPen(QPen(theme::withOpacity(theme::accent(), 0.8), 1.5));
    painter.setBrush(Qt::NoBrush);
    // A stroke is centred on its path, so the path is inset by half of the 1.5 pen width. Without
    // it the outer half of the ring would be cut off at the widget's edge.
    painter.drawRoundedRect(QRectF(widget.rect()).adjusted(0.75, 0.75, -0.75, -0.75), radius, radius);
    painter.restore();
}

// ---------------------------------------------------------------------------------------------

ElidedLabel::ElidedLabel(Qt::TextElideMode mode, int maxLines, QWidget* parent)
    : QWidget(parent)
    , colour_(theme::primaryText())
    , mode_(mode)
    , maxLines_(std::max(0, maxLines))
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // A one-line label has the same height at any width, so only the other labels make the layout
    // ask for a height by width. This must agree with hasHeightForWidth().
    policy.setHeightForWidth(maxLines_ != 1);
    setSizePolicy(policy);
}

void ElidedLabel::setText(const QString& text)
{
    if (!assign(text_, text))
        return;
    forgetLayout();
    update();
}

// Must run whenever something that decides the line breaks changes, here the text or the font;
// otherwise heightForWidth() would keep answering with the old height. -1 marks the cache as
// empty.
void ElidedLabel::forgetLayout()
{
    heightWidth_ = -1;
    updateGeometry();
}

void ElidedLabel::setColour(const QColor& colour)
{
    if (assign(colour_, colour))
        update();
}

void ElidedLabel::setAlignment(Qt::Alignment alignment)
{
    if (assign(alignment_, alignment))
        update();
}

void ElidedLabel::setDimsWhenDisabled(bool dims)
{
    if (assign(dimsWhenDisabled_, dims))
        update();
}

QStringList ElidedLabel::linesFor(int width) const
{
    const QFontMetrics metrics(font());
    // A width of zero or less, as before the first layout, is treated as 1, so the line breaking
    // still has room to work with.
    width = std::max(width, 1);
    if (maxLines_ == 1) {
        QString single = text_;
        single.replace(QLatin1Char('\n'), QLatin1Char(' '));
        return {metrics.elidedText(single, mode_, width)};
    }

    QString laidOut = text_;
    // QTextLayout breaks at a line separator, not at a newline character. The swap is one
    // character for one, so the positions the lines report still index `laidOut`.
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laidOut, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);

    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        // With maxLines_ of 3, this is true once two lines are stored: the third takes all the
        // text from its start, later paragraphs included, and is elided to the width. With 0 the
        // test never holds and lines are added until the text ends.
        if (maxLines_ > 0 && lines.size() == maxLines_ - 1) {
            // The last line shown takes the rest of the text, shortened at its end.
            QString rest = laidOut.mid(line.textStart());
            rest.replace(QChar::LineSeparator, QLatin1Char(' '));
            lines << metrics.elidedText(rest.trimmed(), mode_, width);
            break;
        }
        QString shown = laidOut.mid(line.textStart(), line.textLength());
        shown.remove(QChar::LineSeparator);
        lines << shown.trimmed();
    }
    layout.endLayout();
    // An empty text still counts as one line, so the label keeps a line's height.
    if (lines.isEmpty())
        lines << QString();
    return lines;
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    int width = 0;
    for (const QString& paragraph : text_.split(QLatin1Char('\n')))
        width = std::max(width, metrics.horizontalAdvance(paragraph));
    // The spare pixel also keeps a text at its hinted width from being wrapped or elided by
    // rounding.
    width += 1;  // antialiased edges
    return {width, heightForWidth(width)};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    // A long text may shrink to the width of two ellipsis characters, while a text shorter than
    // that keeps its own width as the minimum. The height allows for one line.
    return {std::min(sizeHint().width(), metrics.horizontalAdvance(QStringLiteral("……"))), metrics.height()};
}

int ElidedLabel::heightForWidth(int width) const
{
    // The cache holds one entry, for the width asked last. sizeHint() goes through here too and
    // replaces it with its own width.
    if (width == heightWidth_)
        return height_;
    const QFontMetrics metrics(font());
    const auto lines = maxLines_ == 1 ? 1 : static_cast<int>(linesFor(width).size());
    heightWidth_ = width;
    // Line spacing is added only between lines: three lines of height 20 and spacing 22 take 20 +
    // 2 * 22 = 64. paintEvent() computes its block the same way.
    height_ = metrics.height() + (lines - 1) * metrics.lineSpacing();
    return height_;
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (dimsWhenDisabled_)
        dimForState(painter, *this, false);
    painter.setFont(font());
    painter.setPen(colour_);
    const QFontMetrics metrics(font());
    const QStringList lines = linesFor(width());
    const int blockHeight = metrics.height() + (static_cast<int>(lines.size()) - 1) * metrics.lineSpacing();
    // When the widget is lower than the block, `y` is negative and the text is cut equally at top
    // and bottom.
    int y = alignment_ & Qt::AlignVCenter ? (height() - blockHeight) / 2 : 0;
    const Qt::Alignment horizontal = alignment_ & Qt::AlignHorizontal_Mask;
    for (const QString& line : lines) {
        drawTextLine(painter, QRect(0, y, width(), metrics.height()), horizontal, line);
        y += metrics.lineSpacing();
    }
}

void ElidedLabel::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange)
        forgetLayout();
    else if (event->type() == QEvent::EnabledChange && dimsWhenDisabled_)
        update();
    QWidget::changeEvent(event);
}

// ---------------------------------------------------------------------------------------------

FlatButton::FlatButton(const QString& text, const QFont& font, const QColor& colour, QWidget* parent)
    : QAbstractButton(parent)
    , colour_(colour)
{
    setText(text);
    setFont(font);
    setCursor(Qt::PointingHandCursor);
    // Only the Tab key gives focus; a click presses the button without moving the focus to it.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FlatButton::setLeadingSymbol(Symbol symbol, int size)
{
    leading_ = SymbolSlot{symbol, size};
    updateGeometry();
    update();
}

void FlatButton::setTrailingSymbol(Symbol symbol, int size)
{
    trailing_ = SymbolSlot{symbol, size};
    updateGeometry();
    update();
}

void FlatButton::setColour(const QColor& colour)
{
    if (assign(colour_, colour))
        update();
}

void FlatButton::setPadding(const QMargins& padding)
{
    padding_ = padding;
    updateGeometry();
}

void FlatButton::setSpacing(int spacing)
{
    spacing_ = spacing;
    updateGeometry();
}

// An invalid colour means no background, since paintEvent() checks isValid(). Neither value
// affects the size, so a repaint is enough.
void FlatButton::setBackground(const QColor& colour, int radius)
{
    background_ = colour;
    radius_ = radius;
    update();
}

void FlatButton::setFillWidth(bool fill)
{
    fillWidth_ = fill;
    setSizePolicy(fill ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FlatButton::setInteractive(bool interactive)
{
    // Mouse events pass through to the widget beneath. The button stays enabled, so it is not
    // dimmed as a disabled one would be.
    setAttribute(Qt::WA_TransparentForMouseEvents, !interactive);
    setFocusPolicy(interactive ? Qt::TabFocus : Qt::NoFocus);
    setCursor(interactive ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

int FlatButton::contentWidth() const
{
    // The extra pixel matches the one paintEvent() leaves before the trailing symbol. A text 40
    // wide with a leading symbol of 16 and spacing 8 gives 41 + 24 = 65.
    int width = QFontMetrics(font()).horizontalAdvance(text()) + 1;
    if (leading_)
        width += leading_->size + spacing_;
    if (trailing_)
        width += trailing_->size + spacing_;
    return width;
}

QSize FlatButton::sizeHint() const
{
    int height = QFontMetrics(font()).height();
    if (leading_)
        height = std::max(height, leading_->size);
    if (trailing_)
        height = std::max(height, trailing_->size);
    return {padding_.left() + contentWidth() + padding_.right(), padding_.top() + height + padding_.bottom()};
}

void FlatButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    dimForState(painter, *this, isDown());
    if (background_.isValid()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(background_);
        painter.drawRoundedRect(QRectF(rect()), radius_, radius_);
    }
    const QRect inner = rect().marginsRemoved(padding_);
    const auto symbolTop = [&](int size) { return inner.top() + (inner.height() - size) / 2; };
    int x = inner.left();
    if (leading_) {
        drawSymbol(painter, *this, leading_->symbol, leading_->size, colour_, {x, symbolTop(leading_->size)});
        x += leading_->size + spacing_;
    }
    // One past the last pixel open to the text. With `inner` spanning 10 to 109, a trailing symbol
    // of 12 and spacing 8, it is 110 - 20 = 90, which leaves 80 for a text starting at 10.
    int textRight = inner.right() + 1;
    if (trailing_)
        textRight -= trailing_->size + spacing_;
    const QFontMetrics metrics(font());
    const QString shown = metrics.elidedText(text(), Qt::ElideRight, std::max(0, textRight - x));
    painter.setFont(font());
    painter.setPen(colour_);
    drawTextLine(painter, QRect(x, inner.top(), std::max(0, textRight - x), inner.height()), Qt::AlignLeft, shown);
    if (trailing_) {
        // With fillWidth_ the symbol sits at the far edge; otherwise it follows the text as shown,
        // so it moves left with an elided text.
        const int trailingX = fillWidth_ ? inner.right() + 1 - trailing_->size
                                         : x + metrics.horizontalAdvance(shown) + 1 + spacing_;
        drawSymbol(painter, *this, trailing_->symbol, trailing_->size, colour_, {trailingX, symbolTop(trailing_->size)});
    }
    // Drawn last, on top of the content. The radius is at least 4, so a button without a rounded
    // background still gets soft corners.
    drawFocusRing(painter, *this, std::max(radius_, 4));
}

// ---------------------------------------------------------------------------------------------

Badge::Badge(const QString& text, const QColor& colour, QWidget* parent)
    : QWidget(parent)
    , text_(text)
    , colour_(colour)
{
    setFont(theme::font(8));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QSize Badge::sizeHint() const
{
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text_) + 2 * 5, metrics.height() + 2 * 2};
}

void Badge::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    dimForState(painter, *this, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::withOpacity(colour_, 0.12));
    // Half the height as radius makes both ends full semicircles at any font size.
    painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    painter.setFont(font());
    painter.setPen(colour_);
    drawTextLine(painter, rect(), Qt::AlignHCenter, text_);
}

// ---------------------------------------------------------------------------------------------

SymbolView::SymbolView(Symbol symbol, int size, const QColor& colour, QWidget* parent)
    : QWidget(parent)
    , symbol_(symbol)
    , size_(size)
    , colour_(colour)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(Symbol symbol, const QColor& colour)
{
    // Both assignments run before the test; calling assign() inside the `||` would skip storing
    // the colour whenever the symbol had changed.
    const bool symbolChanged = assign(symbol_, symbol);
    const bool colourChanged = assign(colour_, colour);
    if (symbolChanged || colourChanged)
        update();
}

void SymbolView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (dimsWhenDisabled_)
        dimForState(painter, *this, false);
    // Centred, because a layout may give the widget more room than the symbol's fixed size.
    drawSymbol(painter, *this, symbol_, size_, colour_, {(width() - size_) / 2, (height() - size_) / 2});
}

}  // namespace tarvo::ui
