#pragma once

#include "ui/Card.h"
#include "ui/SourceNames.h"

#include <QFont>

class QCheckBox;

namespace tarvo {
class Recorder;
}

namespace tarvo::ui {

// The stylised view finder: gradient, symbol, clock, subtitle and the "REC"/"CAPTURE" badge.
// Paused, it keeps "REC" without its red dot, in the muted colour, over the still artwork.
class ViewFinder : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHeight = 190;

    struct Look {
        bool recording = false;  // the phase is recording, running or paused
        bool paused = false;
        QString clock;
        QString subtitle;
        bool operator==(const Look&) const = default;
        // Red and moving: a recording that records now.
        bool running() const { return recording && !paused; }
    };

    explicit ViewFinder(QWidget* parent = nullptr);
    const Look& look() const { return look_; }
    void setLook(Look look);
    QString badgeText() const;

    QSize sizeHint() const override { return {300, kHeight}; }
    QSize minimumSizeHint() const override { return {120, kHeight}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintBadge(QPainter& painter) const;

    Look look_;
    QFont clockFont_;
    QFont subtitleFont_;
    QFont badgeFont_;
};

// Card without a heading: the view finder and the pointer and countdown check boxes.
class PreviewCard : public Card {
public:
    PreviewCard(Recorder& recorder, SourceNames& names, QWidget* parent = nullptr);
    void render(const Recorder& recorder);

private:
    Recorder& recorder_;
    SourceNames& names_;
    ViewFinder* finder_;
    QWidget* settings_;
    QCheckBox* cursor_;
    QCheckBox* countdown_;
};

}  // namespace tarvo::ui
