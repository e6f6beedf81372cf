#pragma once

#include <QFrame>

class QTimeEdit;

namespace tarvo {
class Recorder;
struct RecordingTiming;
}  // namespace tarvo

namespace tarvo::ui {

class SegmentedControl;

// The "定时" popup of the footer: when the next recording starts (at once or at a time of day)
// and ends (by hand, after a length, at a time of day). Every change is the recorder's timing
// at once; the footer's button and the record button say what it holds.
class TimingPanel : public QFrame {
    Q_OBJECT

public:
    explicit TimingPanel(Recorder& recorder, QWidget* parent = nullptr);
    // Shows what the recorder's timing holds.
    void render(const Recorder& recorder);
    // Opens under (or over) `anchor`, inside the screen.
    void popUpAt(const QWidget& anchor);

private:
    void apply();

    Recorder& recorder_;
    SegmentedControl* start_ = nullptr;
    QTimeEdit* startAt_ = nullptr;
    SegmentedControl* stop_ = nullptr;
    QTimeEdit* length_ = nullptr;
    QTimeEdit* stopAt_ = nullptr;
};

}  // namespace tarvo::ui
