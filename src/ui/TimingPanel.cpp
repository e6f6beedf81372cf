/*
 * Edits the recorder's timing in a popup, where each change takes effect at once. A change in any
 * control runs apply(), which builds a complete RecordingTiming from all of them and sends it if
 * it differs. render() goes the other way and writes the recorder's timing into the controls, with
 * the time edits' signals blocked so that it does not start apply(). popUpAt() then places the
 * panel beside its anchor and shows it.
 */
#include "ui/TimingPanel.h"

#include "session/Recorder.h"
#include "ui/Card.h"
#include "ui/Controls.h"
#include "ui/Theme.h"
#include "ui/ViewTexts.h"
#include "ui/Widgets.h"

#include <QGridLayout>
#include <QLabel>
#include <QScreen>
#include <QTime>
#include <QTimeEdit>

#include <algorithm>

namespace tarvo::ui {

namespace {

// The values of both enums are segment indexes, so their order must match the labels passed to the
// SegmentedControls in the constructor.
enum StartChoice { startAtOnce, startAtTime };
enum StopChoice { stopByHand, stopAfterLength, stopAtTime };

QTimeEdit* makeTimeEdit(const QString& format, QWidget* parent)
{
    auto* edit = new QTimeEdit(parent);
    edit->setDisplayFormat(format);
    edit->setFont(theme::font(13));
    edit->setButtonSymbols(QAbstractSpinBox::NoButtons);
    // Without keyboard tracking, timeChanged waits until typing is finished, so half-typed times
    // do not reach the recorder.
    edit->setKeyboardTracking(false);
    return edit;
}

QTime timeOf(const PlannedTime& time) { return QTime(time.hour, time.minute); }

}  // namespace

TimingPanel::TimingPanel(Recorder& recorder, QWidget* parent)
    : QFrame(parent, Qt::Popup)
    , recorder_(recorder)
{
    setObjectName(QStringLiteral("timingPanel"));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, theme::surface());
    setPalette(palette);
    setFrameShape(QFrame::StyledPanel);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(16, 14, 16, 14);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);

    start_ = new SegmentedControl({QString::fromUtf8(texts::kStartAtOnce), QString::fromUtf8(texts::kStartAtTime)}, this);
    start_->setObjectName(QStringLiteral("timingStart"));
    startAt_ = makeTimeEdit(QStringLiteral("HH:mm"), this);
    startAt_->setObjectName(QStringLiteral("timingStartAt"));
    stop_ = new SegmentedControl({QString::fromUtf8(texts::kStopByHand), QString::fromUtf8(texts::kStopAfterLength),
                                  QString::fromUtf8(texts::kStopAtTime)},
                                 this);
    stop_->setObjectName(QStringLiteral("timingStop"));
    length_ = makeTimeEdit(QString::fromUtf8("H 小时 mm 分"), this);
    length_->setObjectName(QStringLiteral("timingLength"));
    stopAt_ = makeTimeEdit(QStringLiteral("HH:mm"), this);
    stopAt_->setObjectName(QStringLiteral("timingStopAt"));

    grid->addWidget(makeLabel(QString::fromUtf8(texts::kTimingStart), 12, QFont::Medium, theme::muted(), this), 0, 0);
    grid->addWidget(start_, 0, 1);
    grid->addWidget(startAt_, 0, 2);
    grid->addWidget(makeLabel(QString::fromUtf8(texts::kTimingStop), 12, QFont::Medium, theme::muted(), this), 1, 0);
    grid->addWidget(stop_, 1, 1);
    grid->addWidget(length_, 1, 2);
    // Shares its cell with length_; render() keeps exactly one of the two visible.
    grid->addWidget(stopAt_, 1, 2);
    auto* hint = makeLabel(QString::fromUtf8(texts::kTimingHint), 10, QFont::Normal, theme::muted(), this, 2);
    grid->addWidget(hint, 2, 0, 1, 3);

    // The selection is set before apply() runs, because apply() reads it back through selected().
    connect(start_, &SegmentedControl::activated, this, [this](int index) {
        start_->setSelected(index);
        apply();
    });
    connect(stop_, &SegmentedControl::activated, this, [this](int index) {
        stop_->setSelected(index);
        apply();
    });
    for (QTimeEdit* edit : {startAt_, length_, stopAt_})
        connect(edit, &QTimeEdit::timeChanged, this, [this] { apply(); });

    // An hour from now, to the quarter: a first time that needs the fewest changes.
    const QTime inAnHour = QTime::currentTime().addSecs(3600);
    // The integer division rounds down to a quarter: at 14:50 the hour ahead is 15:50, 50 / 15 *
    // 15 is 45, and 15:45 is suggested, with 16:45 as the stop. QTime wraps at midnight, so 23:20
    // gives 00:15.
    const QTime suggested(inAnHour.hour(), inAnHour.minute() / 15 * 15);
    startAt_->setTime(suggested);
    stopAt_->setTime(suggested.addSecs(3600));
    length_->setTime(QTime(1, 0));
    render(recorder);
}

void TimingPanel::apply()
{
    // Starts from the defaults, so an unselected choice leaves no trace: without a planned start,
    // start stays empty.
    RecordingTiming timing;
    if (start_->selected() == startAtTime)
        timing.start = PlannedTime::timeOfDay(startAt_->time().hour(), startAt_->time().minute());
    switch (stop_->selected()) {
    case stopAfterLength:
        timing.stop = RecordingTiming::Stop::afterLength;
        // 1 hour 30 minutes becomes a count of 5400 seconds, which render() splits again.
        timing.length = std::chrono::hours(length_->time().hour()) + std::chrono::minutes(length_->time().minute());
        break;
    case stopAtTime:
        timing.stop = RecordingTiming::Stop::atTime;
        timing.stopAt = PlannedTime::timeOfDay(stopAt_->time().hour(), stopAt_->time().minute());
        break;
    default:
        break;
    }
    if (timing != recorder_.timing())
        recorder_.setTiming(timing);
}

void TimingPanel::render(const Recorder& recorder)
{
    const RecordingTiming& timing = recorder.timing();
    // setTime() would otherwise emit timeChanged and run apply() while other controls still show
    // old values. The blockers last until the function returns.
    const QSignalBlocker blockStart(startAt_), blockLength(length_), blockStopAt(stopAt_);
    start_->setSelected(timing.start ? startAtTime : startAtOnce);
    // With no planned start the edit keeps its last time, ready for when that choice is taken
    // again.
    if (timing.start)
        startAt_->setTime(timeOf(*timing.start));
    startAt_->setEnabled(timing.start.has_value());
    switch (timing.stop) {
    case RecordingTiming::Stop::manual: stop_->setSelected(stopByHand); break;
    case RecordingTiming::Stop::afterLength:
        stop_->setSelected(stopAfterLength);
        // 5400 gives 5400 / 3600 = 1 hour and 5400 / 60 % 60 = 30 minutes. QTime accepts hours 0
        // to 23, so only a length under a day can be shown.
        length_->setTime(QTime(static_cast<int>(timing.length.count() / 3600), static_cast<int>(timing.length.count() / 60 % 60)));
        break;
    case RecordingTiming::Stop::atTime:
        stop_->setSelected(stopAtTime);
        stopAt_->setTime(timeOf(timing.stopAt));
        break;
    }
    // When stopping by hand, the length stays visible but disabled, so the cell is not empty.
    length_->setVisible(timing.stop != RecordingTiming::Stop::atTime);
    length_->setEnabled(timing.stop == RecordingTiming::Stop::afterLength);
    stopAt_->setVisible(timing.stop == RecordingTiming::Stop::atTime);
}

void TimingPanel::popUpAt(const QWidget& anchor)
{
    // The height is needed for the position below, and before the first show the layout has not
    // yet sized the panel.
    adjustSize();
    QPoint at = anchor.mapToGlobal(QPoint(0, -height() - 6));
    if (const QScreen* screen = anchor.screen()) {
        const QRect area = screen->availableGeometry();
        // Above the anchor is preferred; a panel that would pass the top of the usable area goes
        // below it instead.
        if (at.y() < area.top())
            at.setY(anchor.mapToGlobal(QPoint(0, anchor.height() + 6)).y());
        // std::clamp needs an upper bound no smaller than the lower one, which std::max ensures
        // when the panel is wider than the screen. With an area from 0 to 1919 and a width of 400,
        // x stays within 0 to 1519.
        at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - width())));
    }
    move(at);
    show();
}

}  // namespace tarvo::ui
