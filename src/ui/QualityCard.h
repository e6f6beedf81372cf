#pragma once

#include "ui/Card.h"

// moc cannot parse the C++20 library headers behind it; it needs nothing of it.
#ifndef Q_MOC_RUN
#include "encoding/Quality.h"
#endif

#include <QAbstractButton>

class QComboBox;

#include <vector>

namespace tarvo {
class Recorder;
}

namespace tarvo::ui {

class ElidedLabel;
class SegmentedControl;
class SwitchRow;
class SymbolView;

// One encoding preset as a selectable tile: mark, title, badge and subtitle.
class PresetTile : public QAbstractButton {
    Q_OBJECT

public:
    PresetTile(Quality quality, QWidget* parent = nullptr);
    Quality quality() const { return quality_; }
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Quality quality_;
    bool selected_ = false;
    SymbolView* mark_;
};

// Card "02": the presets and the frame rate.
class QualityCard : public Card {
public:
    static constexpr int kFrameRateWidth = 176;

    explicit QualityCard(Recorder& recorder, QWidget* parent = nullptr);
    void render(const Recorder& recorder);

private:
    Recorder& recorder_;
    std::vector<PresetTile*> tiles_;
    SegmentedControl* frameRate_;
};

// Card "03": system audio and the microphone on or off, the input to record, what that means
// for the file, and each recorded source's live level.
class AudioCard : public Card {
public:
    explicit AudioCard(Recorder& recorder, QWidget* parent = nullptr);
    void render(const Recorder& recorder);

protected:
    // The level meters capture only while the card is on screen.
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void showInputs(const Recorder& recorder);
    void showApplications(const Recorder& recorder);

    Recorder& recorder_;
    SwitchRow* sound_;
    QComboBox* application_;  // whose sound: everything, or one application playing now
    QTimer* applicationRefresh_;
    SwitchRow* microphone_;
    QComboBox* input_;
    ElidedLabel* explanation_;
};

}  // namespace tarvo::ui
