#pragma once

#include "ui/Card.h"
#include "ui/SourceNames.h"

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

// Card "01": whole display or one window, which one, the first listing and the permission.
class SourceCard : public Card {
public:
    SourceCard(Recorder& recorder, SourceNames& names, QWidget* parent = nullptr);
    void render(const Recorder& recorder);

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
    ElidedLabel* noWindows_ = nullptr;
    QPushButton* refresh_ = nullptr;
    ElidedLabel* note_;
};

}  // namespace tarvo::ui
