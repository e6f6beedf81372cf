#include "ui/RegionOverlay.h"

#include "session/CaptureRegion.h"
#include "ui/Theme.h"

#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace tarvo::ui {

namespace {

constexpr int kGrip = 8;            // points either side of an edge that take hold of it
constexpr int kNewRectangle = 32;   // held_: a rectangle being drawn from the press
constexpr int kShiftStep = 10;      // pixels an arrow key moves the region with Shift
const QColor kDim(0, 0, 0, 140);    // dark enough to tell the region apart, light enough to see what lies around it

const char* const kHint = "拖动选择录制区域 · 拖动边和角调整 · Enter 或双击确认 · Esc 取消 · 方向键移动 1 像素（Shift：10 像素）";

// The rectangle between two points, whichever way it was drawn.
QRect between(const QPoint& a, const QPoint& b)
{
    return QRect(QPoint(std::min(a.x(), b.x()), std::min(a.y(), b.y())),
                 QSize(std::abs(a.x() - b.x()), std::abs(a.y() - b.y())));
}

}  // namespace

QPixmap backgroundOf(const PixelBuffer& picture)
{
    // Copied: the image only borrows the buffer's memory. Its alpha bytes carry no meaning.
    const QImage borrowed(picture.baseAddress(), picture.width(), picture.height(),
                          static_cast<qsizetype>(picture.bytesPerRow()), QImage::Format_RGB32);
    return QPixmap::fromImage(borrowed.copy());
}

RegionOverlay::RegionOverlay(QScreen* screen, const QSize& pixels, const QRect& initial, const QPixmap& background,
                             QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("regionOverlay"));
    setWindowTitle(QStringLiteral("选择录制区域"));
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const QRect points = screen->geometry();
    scale_ = pixels.isValid() && !pixels.isEmpty() && points.width() > 0 ? qreal(pixels.width()) / points.width()
                                                                          : screen->devicePixelRatio();
    // Drawn under the dimming, so the user sees what is being chosen also without a compositor
    // (plain X11 has no translucent windows) and where the compositor draws nothing beneath a
    // full-screen window (sway). Qt gives no picture of a Wayland screen; with none from the
    // caller either, the window itself is translucent.
    background_ = background.isNull() ? screen->grabWindow(0) : background;
    if (background_.isNull())
        setAttribute(Qt::WA_TranslucentBackground);
    create();
    windowHandle()->setScreen(screen);
    setGeometry(screen->geometry());
    if (initial.isValid())
        selection_ = QRect(qRound(initial.x() / scale_), qRound(initial.y() / scale_), qRound(initial.width() / scale_),
                           qRound(initial.height() / scale_))
                         .intersected(rect());
}

void RegionOverlay::open()
{
    showFullScreen();
    raise();
    activateWindow();
    setFocus();
    // Enter and Esc reach the overlay also where the window manager gives it no focus.
    grabKeyboard();
}

QRect RegionOverlay::regionInPixels() const
{
    return QRect(qRound(selection_.x() * scale_), qRound(selection_.y() * scale_), qRound(selection_.width() * scale_),
                 qRound(selection_.height() * scale_));
}

void RegionOverlay::confirm()
{
    if (done_)
        return;
    const QRect pixels = regionInPixels();
    if (pixels.width() < kMinimumRegionPixels || pixels.height() < kMinimumRegionPixels) {
        tooSmallHint_ = true;
        update();
        return;
    }
    finish();
    emit chosen(pixels);
    deleteLater();
}

void RegionOverlay::cancel()
{
    if (done_)
        return;
    finish();
    emit cancelled();
    deleteLater();
}

void RegionOverlay::finish()
{
    done_ = true;
    releaseKeyboard();
    // Unmapped now rather than at the deletion, so that nothing records it.
    hide();
}

int RegionOverlay::edgesAt(const QPoint& point) const
{
    if (selection_.isEmpty())
        return none;
    const int l = selection_.x();
    const int t = selection_.y();
    const int r = l + selection_.width();
    const int b = t + selection_.height();
    const bool alongX = point.x() >= l - kGrip && point.x() <= r + kGrip;
    const bool alongY = point.y() >= t - kGrip && point.y() <= b + kGrip;
    int edges = none;
    if (alongY && std::abs(point.x() - l) <= kGrip)
        edges |= left;
    else if (alongY && std::abs(point.x() - r) <= kGrip)
        edges |= right;
    if (alongX && std::abs(point.y() - t) <= kGrip)
        edges |= top;
    else if (alongX && std::abs(point.y() - b) <= kGrip)
        edges |= bottom;
    if (edges == none && selection_.contains(point))
        edges = inside;
    return edges;
}

void RegionOverlay::updateCursor(const QPoint& point)
{
    const int edges = held_ != none ? held_ : edgesAt(point);
    Qt::CursorShape shape = Qt::CrossCursor;
    if (edges == inside)
        shape = Qt::SizeAllCursor;
    else if (edges == (left | top) || edges == (right | bottom))
        shape = Qt::SizeFDiagCursor;
    else if (edges == (right | top) || edges == (left | bottom))
        shape = Qt::SizeBDiagCursor;
    else if (edges & (left | right))
        shape = Qt::SizeHorCursor;
    else if (edges & (top | bottom))
        shape = Qt::SizeVerCursor;
    setCursor(shape);
}

void RegionOverlay::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    pressedAt_ = event->position().toPoint();
    held_ = edgesAt(pressedAt_);
    if (held_ == none) {
        held_ = kNewRectangle;
        selection_ = QRect(pressedAt_, QSize(0, 0));
    }
    selectionAtPress_ = selection_;
    tooSmallHint_ = false;
    update();
}

void RegionOverlay::mouseMoveEvent(QMouseEvent* event)
{
    const QPoint at = event->position().toPoint();
    if (held_ == none) {
        updateCursor(at);
        return;
    }
    const QPoint clamped(std::clamp(at.x(), 0, width()), std::clamp(at.y(), 0, height()));
    if (held_ == kNewRectangle) {
        selection_ = between(pressedAt_, clamped);
    } else if (held_ == inside) {
        const QRect& s = selectionAtPress_;
        const QPoint delta = clamped - pressedAt_;
        selection_.moveTo(std::clamp(s.x() + delta.x(), 0, width() - s.width()),
                          std::clamp(s.y() + delta.y(), 0, height() - s.height()));
    } else {
        // Each held edge follows the pointer; an edge pulled past the opposite one swaps with it.
        const QRect& s = selectionAtPress_;
        QPoint from(s.x(), s.y());
        QPoint to(s.x() + s.width(), s.y() + s.height());
        if (held_ & left)
            from.rx() = clamped.x();
        if (held_ & right)
            to.rx() = clamped.x();
        if (held_ & top)
            from.ry() = clamped.y();
        if (held_ & bottom)
            to.ry() = clamped.y();
        selection_ = between(from, to);
    }
    update();
}

void RegionOverlay::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    held_ = none;
    updateCursor(event->position().toPoint());
}

void RegionOverlay::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && selection_.contains(event->position().toPoint()))
        confirm();
}

void RegionOverlay::keyPressEvent(QKeyEvent* event)
{
    const int step = qMax(1, qRound((event->modifiers() & Qt::ShiftModifier ? kShiftStep : 1) / scale_));
    QPoint move;
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: confirm(); return;
    case Qt::Key_Escape: cancel(); return;
    case Qt::Key_Left: move = QPoint(-step, 0); break;
    case Qt::Key_Right: move = QPoint(step, 0); break;
    case Qt::Key_Up: move = QPoint(0, -step); break;
    case Qt::Key_Down: move = QPoint(0, step); break;
    default: QWidget::keyPressEvent(event); return;
    }
    if (selection_.isEmpty())
        return;
    selection_.moveTo(std::clamp(selection_.x() + move.x(), 0, width() - selection_.width()),
                      std::clamp(selection_.y() + move.y(), 0, height() - selection_.height()));
    update();
}

void RegionOverlay::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (!background_.isNull())
        painter.drawPixmap(rect(), background_);
    // Dim all but the region.
    QRegion dimmed(rect());
    dimmed -= QRegion(selection_);
    painter.setClipRegion(dimmed);
    painter.fillRect(rect(), kDim);
    painter.setClipping(false);

    painter.setFont(theme::font(12, QFont::Medium));
    const QFontMetrics metrics(painter.font());
    const QString hint = tooSmallHint_
        ? QStringLiteral("区域至少要 %1×%1 像素").arg(kMinimumRegionPixels)
        : QString::fromUtf8(kHint);
    const QRect hintBox = metrics.boundingRect(hint).adjusted(-12, -8, 12, 8);
    const QRect hintAt(QPoint((width() - hintBox.width()) / 2, 24), hintBox.size());
    painter.fillRect(hintAt, QColor(0, 0, 0, 200));
    painter.setPen(tooSmallHint_ ? theme::warningAmber() : QColor(Qt::white));
    painter.drawText(hintAt, Qt::AlignCenter, hint);
    if (selection_.isEmpty())
        return;

    painter.setPen(QPen(theme::accent(), 1));
    painter.drawRect(selection_.adjusted(0, 0, -1, -1));
    for (const QPoint& corner : {selection_.topLeft(), selection_.topRight(), selection_.bottomLeft(), selection_.bottomRight()})
        painter.fillRect(QRect(corner - QPoint(3, 3), QSize(7, 7)), theme::accent());

    // The size that will be recorded: even, as the presets need.
    const QRect pixels = regionInPixels();
    const Rect recorded = recordableRegion(Rect{double(pixels.x()), double(pixels.y()), double(pixels.width()),
                                                double(pixels.height())});
    const QString size = QStringLiteral("%1×%2").arg(int(recorded.width)).arg(int(recorded.height));
    const QRect sizeBox = metrics.boundingRect(size).adjusted(-6, -3, 6, 3);
    QPoint sizeAt = selection_.topLeft() - QPoint(0, sizeBox.height() + 4);
    if (sizeAt.y() < 0)
        sizeAt = selection_.topLeft() + QPoint(4, 4);  // no room above: inside the top left corner
    const QRect sizeRect(sizeAt, sizeBox.size());
    painter.fillRect(sizeRect, QColor(0, 0, 0, 200));
    painter.setPen(Qt::white);
    painter.drawText(sizeRect, Qt::AlignCenter, size);
}

}  // namespace tarvo::ui
