#pragma once

#include "ui/Icons.h"

#include <QAbstractButton>
#include <QStringList>
#include <QWidget>

#include <optional>

// The window's own choice controls, painted in its dark look.
namespace tarvo::ui {

// A row of segments of which one is chosen. Shows the chosen one; tells a choice by the user
// through activated() and leaves the showing to the next render.
class SegmentedControl : public QWidget {
    Q_OBJECT

public:
    SegmentedControl(const QStringList& labels, QWidget* parent = nullptr);

    int selected() const { return selected_; }
    void setSelected(int index);
    const QStringList& labels() const { return labels_; }
    // Chooses a segment as a click on it would.
    void choose(int index);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void activated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    int segmentAt(const QPoint& point) const;

    QStringList labels_;
    int selected_ = -1;
    int pressed_ = -1;
};

// A switch with its label in front: symbol, text, and the switch at the trailing edge. The
// whole row is the button; it shows `on` as rendered, a click asks for the other value.
class SwitchRow : public QAbstractButton {
    Q_OBJECT

public:
    SwitchRow(Symbol symbol, const QString& text, QWidget* parent = nullptr);

    bool isOn() const { return on_; }
    void setOn(bool on);
    // A live level meter in front of the switch: a peak magnitude (1 is full scale), none to
    // show no meter.
    std::optional<float> level() const { return level_; }
    void setLevel(std::optional<float> peak);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Symbol symbol_;
    bool on_ = false;
    std::optional<float> level_;
};

}  // namespace tarvo::ui
