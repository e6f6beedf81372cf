/*
 * Builds the strip with the folder and the recording controls, and keeps it in step with the
 * recorder. The constructor creates the widgets once, in two rows, and connects their clicks;
 * render() then only changes text, colour, visibility and enabling. Clicks go to the recorder or
 * open a panel and do not touch the widgets' state themselves, so a change shows at the next
 * render(). The large button paints itself from the symbol, text and fill last given to it. The
 * shortcut hint's wording is set apart from render(), which just shows or hides it.
 */
#include "ui/Footer.h"

#include "session/Recorder.h"
#include "ui/Card.h"
#include "ui/Theme.h"
#include "ui/TimingPanel.h"
#include "ui/ViewTexts.h"
#include "ui/Widgets.h"

#include <QDir>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace tarvo::ui {

namespace {
constexpr int kButtonRadius = 11;
constexpr int kButtonSymbolSize = 17;
constexpr int kButtonGap = 9;
constexpr double kDisabledOpacity = 0.5;
}  // namespace

// Starts with the accent fill, so it can be painted before the first setLook(). The size is fixed,
// so a longer or shorter text never moves the widgets beside it.
ActionButton::ActionButton(QWidget* parent)
    : QAbstractButton(parent)
    , fill_(theme::accent())
{
    setObjectName(QStringLiteral("actionButton"));
    setFixedSize(kWidth, kHeight);
    setFont(theme::font(14, QFont::DemiBold));
    setCursor(Qt::PointingHandCursor);
    // Tab can focus the button; a mouse click does not take the focus.
    setFocusPolicy(Qt::TabFocus);
}

// Runs at every render, often with unchanged values. Both assign() calls are made before the test,
// because inside the `||` a new symbol would keep a new fill from being stored.
void ActionButton::setLook(Symbol symbol, const QString& text, const QColor& fill)
{
    const bool symbolChanged = assign(symbol_, symbol);
    const bool fillChanged = assign(fill_, fill);
    setText(text);  // repaints by itself when the text changes
    if (symbolChanged || fillChanged)
        update();
}

void ActionButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Set before anything is drawn, so that shape, symbol and text fade alike.
    if (!isEnabled())
        painter.setOpacity(kDisabledOpacity);
    painter.setPen(Qt::NoPen);
    // darker(115) divides the brightness by 1.15: a value of 230 becomes 200 while the button is
    // held down.
    painter.setBrush(isDown() ? fill_.darker(115) : fill_);
    painter.drawRoundedRect(QRectF(rect()), kButtonRadius, kButtonRadius);

    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    // Symbol, gap and text are centred as one block. A text 60 wide gives 17 + 9 + 60 = 86, so the
    // symbol starts at (196 - 86) / 2 = 55 and the text at 55 + 26 = 81.
    const int contentWidth = kButtonSymbolSize + kButtonGap + textWidth;
    const int left = (width() - contentWidth) / 2;
    painter.drawPixmap(left, (height() - kButtonSymbolSize) / 2,
                       symbolPixmap(symbol_, kButtonSymbolSize, Qt::black, devicePixelRatioF()));
    painter.setFont(font());
    painter.setPen(Qt::black);
    drawTextLine(painter, QRect(left + kButtonSymbolSize + kButtonGap, 0, textWidth + 1, height()), Qt::AlignLeft, text());
    drawFocusRing(painter, *this, kButtonRadius);
}

// Keeps both references, so the recorder and the folder panel must outlive the footer. The widget
// pointers are filled inside the two make functions, so both have to run before the first
// render().
Footer::Footer(Recorder& recorder, FolderPanel& folderPanel, QWidget* parent)
    : QWidget(parent)
    , recorder_(recorder)
    , folderPanel_(folderPanel)
{
    setObjectName(QStringLiteral("footer"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(15);
    column->addWidget(makeFolderRow());
    column->addWidget(makeActionRow());
}

QWidget* Footer::makeFolderRow()
{
    auto* folderRow = new QWidget(this);
    auto* row = new QHBoxLayout(folderRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(new SymbolView(Symbol::folder, 13, theme::muted(), folderRow));

    // A long path loses its middle, so its start and the name of the last folder stay readable.
    folderText_ = new ElidedLabel(Qt::ElideMiddle, 1, folderRow);
    folderText_->setObjectName(QStringLiteral("folderText"));
    folderText_->setFont(theme::font(10));
    folderText_->setColour(theme::muted());
    row->addWidget(folderText_);
    // Takes up the free width and so pushes the two buttons to the right edge.
    row->addStretch(1);

    auto* open = new FlatButton(QString::fromUtf8(texts::kOpenFolder), theme::font(11), theme::muted(), folderRow);
    open->setObjectName(QStringLiteral("openFolder"));
    // The footer is the connection's context object, so the captured `this` is never used after
    // the footer is gone.
    connect(open, &FlatButton::clicked, this, [this] { recorder_.openFolder(); });
    row->addWidget(open);

    change_ = new FlatButton(QString::fromUtf8(texts::kChangeFolder), theme::font(11), theme::accent(), folderRow);
    change_->setObjectName(QStringLiteral("changeFolder"));
    connect(change_, &FlatButton::clicked, this, [this] { chooseFolder(); });
    row->addWidget(change_);
    return folderRow;
}

QWidget* Footer::makeActionRow()
{
    auto* actionRow = new QWidget(this);
    auto* row = new QHBoxLayout(actionRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);

    action_ = new ActionButton(actionRow);
    connect(action_, &ActionButton::clicked, this, [this] { act(); });
    row->addWidget(action_, 0, Qt::AlignVCenter);

    pause_ = new FlatButton(QString::fromUtf8(texts::kPause), theme::font(13, QFont::DemiBold), theme::accent(), actionRow);
    pause_->setObjectName(QStringLiteral("pause"));
    pause_->setPadding(QMargins(16, 12, 16, 12));
    pause_->setBackground(theme::withOpacity(theme::accent(), 0.16), 11);
    connect(pause_, &FlatButton::clicked, this, [this] { recorder_.togglePause(); });
    row->addWidget(pause_, 0, Qt::AlignVCenter);

    timing_ = new FlatButton(QString::fromUtf8(texts::kTiming), theme::font(12, QFont::Medium), theme::accent(), actionRow);
    timing_->setObjectName(QStringLiteral("timing"));
    timing_->setLeadingSymbol(Symbol::timer, 13);
    timing_->setPadding(QMargins(12, 10, 12, 10));
    timing_->setBackground(theme::withOpacity(theme::accent(), 0.10), 11);
    // The footer is its parent, not the row. Every click pops up this same panel, and render()
    // keeps it current even while the button is hidden.
    timingPanel_ = new TimingPanel(recorder_, this);
    connect(timing_, &FlatButton::clicked, this, [this] { timingPanel_->popUpAt(*timing_); });
    row->addWidget(timing_, 0, Qt::AlignVCenter);

    // The notice stands on top; below it render() shows either the links or the hint, never both.
    auto* notices = new QWidget(actionRow);
    auto* column = new QVBoxLayout(notices);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    notice_ = new ElidedLabel(Qt::ElideRight, 2, notices);
    notice_->setObjectName(QStringLiteral("notice"));
    notice_->setFont(theme::font(11));
    column->addWidget(notice_);

    links_ = new QWidget(notices);
    links_->setObjectName(QStringLiteral("links"));
    auto* linkRow = new QHBoxLayout(links_);
    linkRow->setContentsMargins(0, 0, 0, 0);
    linkRow->setSpacing(14);
    auto* reveal = new FlatButton(QString::fromUtf8(texts::kRevealLatest), theme::font(11, QFont::Medium), theme::accent(), links_);
    reveal->setObjectName(QStringLiteral("revealLatest"));
    connect(reveal, &FlatButton::clicked, this, [this] { recorder_.revealLatest(); });
    auto* openSaved = new FlatButton(QString::fromUtf8(texts::kOpenSaveFolder), theme::font(11), theme::muted(), links_);
    openSaved->setObjectName(QStringLiteral("openSaveFolder"));
    connect(openSaved, &FlatButton::clicked, this, [this] { recorder_.openFolder(); });
    linkRow->addWidget(reveal);
    linkRow->addWidget(openSaved);
    linkRow->addStretch(1);
    column->addWidget(links_);

    hint_ = makeLabel(QString::fromUtf8(texts::kShortcutHint), 9, QFont::Normal,
                      theme::withOpacity(theme::muted(), 0.8), notices, 2);
    hint_->setObjectName(QStringLiteral("shortcutHint"));
    column->addWidget(hint_);

    row->addWidget(notices, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return actionRow;
}

void Footer::act()
{
    // Decided from the session at the moment of the press.
    const RecordingSession& session = recorder_.session();
    // The order decides when several tests hold: stopping comes first, starting last. A countdown
    // and a schedule are ended by the same call. If no test holds, the press does nothing.
    if (session.canStop())
        recorder_.stop();  // the stop runs on by itself; the window does not wait for it
    else if (session.canCancelCountdown() || session.canCancelSchedule())
        recorder_.cancelCountdown();
    else if (session.canStart())
        recorder_.start();
}

void Footer::chooseFolder()
{
    // Without a choice the result is empty, and the recorder keeps its present folder.
    if (const auto chosen = folderPanel_.chooseDirectory(recorder_.folder(), texts::kFolderPrompt))
        recorder_.setFolder(*chosen);
}

// Writes the same label as setStopWays(), so the later call wins. render() never puts back the
// text given at construction.
void Footer::setShortcutsEverywhere() { hint_->setText(QString::fromUtf8(texts::kShortcutHintEverywhere)); }

void Footer::setStopWays(const texts::StopWays& ways) { hint_->setText(texts::shortcutHint(ways)); }

// Sets everything anew from the recorder's present state, so it may be called in any phase and any
// number of times, whatever was shown before.
void Footer::render(const Recorder& recorder)
{
    const Phase phase = recorder.phase();
    folderText_->setText(texts::folderText(recorder.folder(), QDir::homePath().toStdString()));
    change_->setEnabled(recorder.session().canChangeSettings());

    // A start time that is set changes the look too, not only the phase. act() does not rely on
    // this look, which may be older than the session's state at the press.
    const texts::ActionLook look = texts::actionLook(phase, recorder.countdown(), recorder.timing().start.has_value());
    action_->setLook(look.icon, look.text, look.stops ? theme::recordingRed() : theme::accent());
    action_->setEnabled(texts::actionEnabled(phase, recorder.loading()));
    pause_->setVisible(recorder.session().canTogglePause());
    // Set while the button is hidden as well, so it already has the right word when it appears.
    pause_->setText(QString::fromUtf8(recorder.session().canResume() ? texts::kResume : texts::kPause));
    // Set while nothing runs; a schedule under way shows in the notice.
    timing_->setVisible(phase == Phase::idle);
    // Being idle only makes the button visible: while the session cannot start, it is shown but
    // disabled.
    timing_->setEnabled(recorder.session().canStart());
    timing_->setText(texts::timingSummary(recorder.timing()));
    timingPanel_->render(recorder);

    // A latest recording counts only while idle. In any other phase the hint takes the place of
    // the links, even if latest() still holds a value.
    const bool saved = recorder.latest().has_value() && phase == Phase::idle;
    QString notice = QString::fromStdString(recorder.notice());
    // The time left is added to a local copy at each render, so it never piles up: notice "A" and
    // time left "B" give "A · B" every time.
    if (phase == Phase::scheduled)
        notice += QStringLiteral(" · ") + QString::fromStdString(tarvo::texts::timeLeftText(recorder.secondsToStart()));
    notice_->setText(notice);
    notice_->setColour(saved ? theme::white(0.88) : theme::muted());
    links_->setVisible(saved);
    hint_->setVisible(!saved);
}

}  // namespace tarvo::ui
