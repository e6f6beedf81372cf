#pragma once

#include "ui/Card.h"
#include "ui/RegionOverlay.h"
#include "ui/SourceNames.h"

#include <QPointer>

class QComboBox;
class QPushButton;

namespace tarvo {
class Recorder;
}

namespace tarvo::ui {

class ElidedLabel;
class FlatButton;
class SegmentedControl;
class SymbolView;

// Card "01": whole display, one window or a region of a display, which one, the first
// listing and the permission.
class SourceCard : public Card {
public:
    SourceCard(Recorder& recorder, SourceNames& names, QWidget* parent = nullptr);
    void render(const Recorder& recorder);
    // The overlay that draws the region on the chosen display; none while it is not open.
    RegionOverlay* regionOverlay() const { return overlay_; }
    // Opens the overlay on the chosen display, starting from its current region.
    void chooseRegion();

private:
    QWidget* makeEmptyState();
    QWidget* makeSourceRow();

    Recorder& recorder_;
    SourceNames& names_;
    SegmentedControl* scope_;
    QWidget* emptyState_ = nullptr;
    FlatButton* authorize_ = nullptr;
    SymbolView* permissionIcon_ = nullptr;
    ElidedLabel* permissionText_ = nullptr;
    FlatButton* settings_ = nullptr;
    QWidget* sourceRow_ = nullptr;
    QComboBox* windowChoice_ = nullptr;
    QComboBox* displayChoice_ = nullptr;
    QComboBox* regionChoice_ = nullptr;
    QPushButton* chooseRegion_ = nullptr;
    QPointer<RegionOverlay> overlay_;
    ElidedLabel* noWindows_ = nullptr;
    QPushButton* refresh_ = nullptr;
    ElidedLabel* note_;
};

}  // namespace tarvo::ui
