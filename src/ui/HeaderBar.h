#pragma once

#include <QColor>
#include <QWidget>

namespace tarvo {
class Recorder;
}

namespace tarvo::ui {

// The capsule at the top right: a dot in the phase's colour and the status text.
class StatusPill : public QWidget {
    Q_OBJECT

public:
    explicit StatusPill(QWidget* parent = nullptr);

    void setStatus(const QColor& dot, const QString& text, bool monospaced);
    const QString& text() const { return text_; }
    const QColor& dotColour() const { return dot_; }
    bool isMonospaced() const { return monospaced_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor dot_;
    QString text_;
    bool monospaced_ = false;
};

// Title, subtitle and the status pill.
class HeaderBar : public QWidget {
public:
    explicit HeaderBar(QWidget* parent = nullptr);
    void render(const Recorder& recorder);

private:
    StatusPill* pill_;
};

}  // namespace tarvo::ui
