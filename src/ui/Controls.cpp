/*
 * Paints and drives two controls by hand: a row of segments of which one is highlighted, and a
 * labelled switch with an optional level bar. Their setters store a value through assign and
 * repaint only when it returns true. In the segmented control, mouse and keys both end in choose,
 * which emits activated but leaves the highlight alone; it moves once the owner calls setSelected.
 * The switch row inherits its click handling from QAbstractButton and paints whatever setOn and
 * setLevel last stored.
 */
#include "ui/Controls.h"

#include "ui/Theme.h"
#include "ui/Widgets.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <utility>

namespace tarvo::ui {

namespace {
constexpr int kSegmentHeight = 26;
constexpr int kSegmentPadding = 14;  // each side of a label
constexpr int kSegmentRadius = 7;
}  // namespace

SegmentedControl::SegmentedControl(const QStringList& labels, QWidget* parent)
    : QWidget(parent)
    , labels_(labels)
{
    setFont(theme::font(12));
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The index is not checked against the labels: one outside them, such as -1, leaves every segment
// without a highlight. No signal is emitted, so an owner may call this from its activated handler
// without a loop.
void SegmentedControl::setSelected(int index)
{
    if (assign(selected_, index))
        update();
}

void SegmentedControl::choose(int index)
{
    if (isEnabled() && index >= 0 && index < labels_.size())
        emit activated(index);
}

QSize SegmentedControl::sizeHint() const
{
    const QFontMetrics metrics(font());
    int widest = 0;
    for (const QString& label : labels_)
        widest = std::max(widest, metrics.horizontalAdvance(label));
    // Segments share one width, set by the widest label: three labels of at most 40 pixels give 3
    // × (40 + 28) = 204.
    return {static_cast<int>(labels_.size()) * (widest + 2 * kSegmentPadding), kSegmentHeight};
}

QSize SegmentedControl::minimumSizeHint() const { return sizeHint(); }

int SegmentedControl::segmentAt(const QPoint& point) const
{
    if (labels_.isEmpty() || !rect().contains(point))
        return -1;
    // Multiplying before dividing keeps the integer arithmetic exact enough: at width 300 with
    // three labels, x = 150 gives 450 / 300 = 1 and x = 299 gives 897 / 300 = 2. A point outside
    // the widget has already returned -1, which the release handler relies on.
    return std::clamp(point.x() * static_cast<int>(labels_.size()) / std::max(1, width()), 0,
                      static_cast<int>(labels_.size()) - 1);
}

void SegmentedControl::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    dimForState(painter, *this, false);
    // Half a pixel inwards puts the one-pixel border on pixel centres, so it stays sharp and is
    // not cut off at the widget's edge.
    const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(theme::white(0.08), 1));
    painter.setBrush(theme::white(0.05));
    painter.drawRoundedRect(frame, kSegmentRadius, kSegmentRadius);

    const auto count = static_cast<int>(labels_.size());
    // With no labels the divisor becomes 1 and the loop below does not run.
    const double segmentWidth = frame.width() / std::max(1, count);
    painter.setFont(font());
    for (int i = 0; i < count; ++i) {
        const QRectF segment(frame.left() + i * segmentWidth, frame.top(), segmentWidth, frame.height());
        const bool chosen = i == selected_;
        if (chosen) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(theme::white(pressed_ == i ? 0.12 : 0.16));
            painter.drawRoundedRect(segment.adjusted(2, 2, -2, -2), kSegmentRadius - 2, kSegmentRadius - 2);
        } else if (i > 0 && i - 1 != selected_) {
            // A divider is drawn at a segment's left edge only when neither neighbour is
            // highlighted. With four segments and index 1 selected, only the one before index 3
            // appears.
            painter.setPen(QPen(theme::white(0.1), 1));
            painter.drawLine(QPointF(segment.left(), segment.top() + 6), QPointF(segment.left(), segment.bottom() - 6));
        }
        painter.setPen(chosen ? theme::primaryText() : theme::white(pressed_ == i ? 0.5 : 0.7));
        drawTextLine(painter, segment.toAlignedRect(), Qt::AlignHCenter, labels_[i]);
    }
    drawFocusRing(painter, *this, kSegmentRadius);
}

void SegmentedControl::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    // Accepting the left press makes this widget the mouse grabber, so the release arrives here
    // even when the pointer has left it, and pressed_ gets cleared.
    pressed_ = segmentAt(event->position().toPoint());
    update();
}

void SegmentedControl::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return QWidget::mouseReleaseEvent(event);
    const int released = segmentAt(event->position().toPoint());
    // Cleared before choose emits, so handlers of the signal find no press pending. Pressing
    // segment 1 and releasing on 2, or outside, chooses nothing.
    const int pressed = std::exchange(pressed_, -1);
    update();
    if (released >= 0 && released == pressed)
        choose(released);
}

void SegmentedControl::keyPressEvent(QKeyEvent* event)
{
    // The ends do not wrap: Left on the first segment or Right on the last falls through to the
    // base class, which leaves the key for the parent. With -1 selected, Right chooses index 0.
    if (event->key() == Qt::Key_Left && selected_ > 0)
        choose(selected_ - 1);
    else if (event->key() == Qt::Key_Right && selected_ + 1 < labels_.size())
        choose(selected_ + 1);
    else
        QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------------------------------------------

namespace {
constexpr int kTrackWidth = 34;
constexpr int kTrackHeight = 20;
constexpr int kKnobInset = 2;
constexpr int kSwitchSymbolSize = 16;
constexpr int kSwitchGap = 7;
constexpr int kMeterWidth = 36;
constexpr int kMeterHeight = 4;
constexpr double kMeterFloorDecibels = -60;  // the meter's empty end; speech sits around -20
}  // namespace

// The button is not made checkable here, so a click by itself does not change on_.
SwitchRow::SwitchRow(Symbol symbol, const QString& text, QWidget* parent)
    : QAbstractButton(parent)
    , symbol_(symbol)
{
    setText(text);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SwitchRow::setOn(bool on)
{
    if (assign(on_, on))
        update();
}

QSize SwitchRow::sizeHint() const
{
    const QFontMetrics metrics(font());
    const int label = kSwitchSymbolSize + kSwitchGap + metrics.horizontalAdvance(text());
    // A 60-pixel text gives 16 + 7 + 60 + 16 + 34 = 133. The meter is not counted, so the hint
    // stays the same when a level appears or goes.
    return {label + 16 + kTrackWidth, std::max({kTrackHeight, metrics.height(), kSwitchSymbolSize})};
}

// An empty value hides the meter and gives its room back to the text, while 0 shows an empty bar.
void SwitchRow::setLevel(std::optional<float> peak)
{
    if (assign(level_, peak))
        update();
}

void SwitchRow::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    dimForState(painter, *this, isDown());
    const int middle = height() / 2;
    drawSymbol(painter, *this, symbol_, kSwitchSymbolSize, theme::primaryText(), {0, middle - kSwitchSymbolSize / 2});
    painter.setFont(font());
    painter.setPen(theme::primaryText());
    const int textLeft = kSwitchSymbolSize + kSwitchGap;
    const int meterSpace = level_ ? kMeterWidth + 8 : 0;
    drawTextLine(painter, QRect(textLeft, 0, width() - textLeft - kTrackWidth - 8 - meterSpace, height()),
                 Qt::AlignLeft, text());
    if (level_) {
        // Decibels, as ears hear it: a quiet voice still moves the bar.
        const double decibels = *level_ > 0 ? 20 * std::log10(static_cast<double>(*level_)) : kMeterFloorDecibels;
        // Maps -60 to 0 decibels linearly onto 0 to 1: a peak of 0.1 is -20 decibels, so 1 - 20/60
        // fills 24 of the 36 pixels. Silence takes the floor value above because log10(0) is minus
        // infinity, and the clamp holds peaks over 1 at a full bar.
        const double filled = std::clamp(1 - decibels / kMeterFloorDecibels, 0.0, 1.0);
        const QRectF meter(width() - kTrackWidth - 8 - kMeterWidth, middle - kMeterHeight / 2.0, kMeterWidth,
                           kMeterHeight);
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::white(0.12));
        painter.drawRoundedRect(meter, kMeterHeight / 2.0, kMeterHeight / 2.0);
        // -1 decibel is a peak of about 0.89, so the colour changes shortly before full scale.
        painter.setBrush(decibels > -1 ? theme::warningAmber() : theme::accent());
        painter.drawRoundedRect(QRectF(meter.topLeft(), QSizeF(meter.width() * filled, meter.height())),
                                kMeterHeight / 2.0, kMeterHeight / 2.0);
    }

    const QRectF track(width() - kTrackWidth, middle - kTrackHeight / 2.0, kTrackWidth, kTrackHeight);
    painter.setPen(Qt::NoPen);
    painter.setBrush(on_ ? theme::accent() : theme::white(0.16));
    painter.drawRoundedRect(track, kTrackHeight / 2.0, kTrackHeight / 2.0);
    const double knob = kTrackHeight - 2 * kKnobInset;
    // The knob is 20 - 4 = 16 wide and starts 2 pixels into the track when off, 34 - 2 - 16 = 16
    // when on.
    const double knobX = on_ ? track.right() - kKnobInset - knob : track.left() + kKnobInset;
    painter.setBrush(on_ ? QColor(Qt::white) : theme::white(0.85));
    painter.drawEllipse(QRectF(knobX, track.top() + kKnobInset, knob, knob));
    drawFocusRing(painter, *this, 4);
}

}  // namespace tarvo::ui
