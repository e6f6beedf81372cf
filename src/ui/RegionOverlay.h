#pragma once

#include "platform/PixelBuffer.h"

#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QWidget>

class QScreen;

namespace tarvo::ui {

// A frameless full-screen window on one screen that dims it and lets the user draw the region
// to record: drag a rectangle, move it, pull its edges and corners, arrow keys move it by 1 px
// (Shift: 10 px); its size in pixels is shown beside it. Enter or a double click inside it
// confirms, Esc cancels. Either hides the window at once (unmapped before anything is
// recorded) and then deletes it.
// A captured picture (BGRA) as the overlay's background.
QPixmap backgroundOf(const PixelBuffer& picture);

class RegionOverlay : public QWidget {
    Q_OBJECT

public:
    // `pixels`: the screen's size in pixels as the capture service knows it (the toolkit's
    // scale is whole where the desktop's may be 150 %); empty to trust the toolkit.
    // `initial`: pixels of the screen to start from (the last region), or an empty rectangle.
    // `background`: the screen as it looks, where the caller has it; else the toolkit's picture.
    RegionOverlay(QScreen* screen, const QSize& pixels, const QRect& initial, const QPixmap& background = {},
                  QWidget* parent = nullptr);

    // Shows it over the whole screen, with the keyboard.
    void open();
    // The rectangle as drawn, in pixels of the screen.
    QRect regionInPixels() const;
    // Confirms the region when it is large enough (see kMinimumRegionPixels).
    void confirm();
    void cancel();

signals:
    // Pixels of the screen, from its top left corner.
    void chosen(const QRect& pixels);
    void cancelled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    // What a press at a point takes hold of: the edges it is near, the whole rectangle, or
    // nothing (a new rectangle).
    enum Edge { none = 0, left = 1, top = 2, right = 4, bottom = 8, inside = 16 };
    int edgesAt(const QPoint& point) const;
    void updateCursor(const QPoint& point);
    void finish();

    QPixmap background_;  // the screen as it was, dimmed by the painting; null where it cannot be read
    qreal scale_ = 1;     // pixels per point of the screen
    QRect selection_;     // points of this window
    int held_ = none;
    QPoint pressedAt_;
    QRect selectionAtPress_;
    bool tooSmallHint_ = false;
    bool done_ = false;
};

}  // namespace tarvo::ui
