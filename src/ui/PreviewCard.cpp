/*
 * Paints the preview artwork by hand and keeps two check boxes in step with the Recorder. render()
 * boils the Recorder's state down to a ViewFinder::Look, and the finder takes its changing content
 * from that alone, so anything new to be drawn has to become part of Look. Clicks go the other
 * way, straight into the Recorder's setters. The boxes are not the truth: the next render() sets
 * them to what the Recorder says.
 */
#include "ui/PreviewCard.h"

#include "session/Recorder.h"
#include "ui/Theme.h"
#include "ui/ViewTexts.h"
#include "ui/Widgets.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLinearGradient>
#include <QPainter>

namespace tarvo::ui {

namespace {
constexpr int kRadius = 12;
constexpr int kSymbolSize = 43;
constexpr int kStackSpacing = 12;
constexpr int kSidePadding = 18;
constexpr int kMarksPadding = 15;
constexpr int kMarkSymbolSize = 14;
constexpr int kRecDotSize = 6;
constexpr int kBadgeGap = 6;
constexpr int kBadgeLetterSpacing = 2;
}  // namespace

ViewFinder::ViewFinder(QWidget* parent)
    : QWidget(parent)
    , clockFont_(theme::font(31, QFont::Light, theme::Design::monospaced))
    , subtitleFont_(theme::font(11))
    , badgeFont_(theme::font(8, QFont::Normal, theme::Design::monospaced))
{
    setObjectName(QStringLiteral("viewFinder"));
    badgeFont_.setLetterSpacing(QFont::AbsoluteSpacing, kBadgeLetterSpacing);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(kHeight);
}

// The result of assign() decides whether a repaint is asked for. update() only queues it, so
// several looks set in one pass of the event loop are painted once, with the last.
void ViewFinder::setLook(Look look)
{
    if (assign(look_, std::move(look)))
        update();
}

QString ViewFinder::badgeText() const { return look_.recording ? QStringLiteral("REC") : QStringLiteral("CAPTURE"); }

void ViewFinder::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF area(rect());
    // running() is already false while paused, so a paused recording falls through to the muted
    // colour and a session that has not begun gets the accent.
    const QColor tint = look_.running() ? theme::recordingRed() : look_.paused ? theme::muted() : theme::accent();

    QLinearGradient gradient(area.topLeft(), area.bottomRight());
    gradient.setColorAt(0, theme::withOpacity(tint, 0.13));
    gradient.setColorAt(1, theme::white(0.015));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(area, kRadius, kRadius);

    // The centre: symbol, clock and subtitle, centred as one block.
    const QFontMetrics clockMetrics(clockFont_);
    const QFontMetrics subtitleMetrics(subtitleFont_);
    const int block = kSymbolSize + kStackSpacing + clockMetrics.height() + kStackSpacing + subtitleMetrics.height();
    int y = (height() - block) / 2;
    const Symbol symbol = look_.running() ? Symbol::waveformPath : Symbol::display;
    painter.drawPixmap((width() - kSymbolSize) / 2, y, symbolPixmap(symbol, kSymbolSize, tint, devicePixelRatioF()));
    y += kSymbolSize + kStackSpacing;

    painter.setPen(theme::primaryText());
    painter.setFont(clockFont_);
    drawTextLine(painter, QRect(kSidePadding, y, width() - 2 * kSidePadding, clockMetrics.height()), Qt::AlignHCenter,
                 look_.clock);
    y += clockMetrics.height() + kStackSpacing;

    const int lineWidth = width() - 2 * kSidePadding;
    painter.setPen(theme::muted());
    painter.setFont(subtitleFont_);
    drawTextLine(painter, QRect(kSidePadding, y, lineWidth, subtitleMetrics.height()), Qt::AlignHCenter,
                 subtitleMetrics.elidedText(look_.subtitle, Qt::ElideMiddle, lineWidth));

    paintBadge(painter);
    const int markTop = kMarksPadding;
    painter.drawPixmap(width() - kMarksPadding - kMarkSymbolSize, markTop,
                       symbolPixmap(Symbol::viewfinder, kMarkSymbolSize, theme::muted(), devicePixelRatioF()));
}

void ViewFinder::paintBadge(QPainter& painter) const
{
    // Measured with the regular weight even when the text is drawn bold, so the line keeps its
    // height and place when a recording starts.
    const QFontMetrics metrics(badgeFont_);
    // The centre of the view finder mark in the opposite corner, 15 + 14 / 2 = 22, so that badge,
    // dot and mark sit on one line.
    const int middle = kMarksPadding + kMarkSymbolSize / 2;
    int x = kMarksPadding;
    QFont font = badgeFont_;
    if (look_.running()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(theme::recordingRed());
        painter.drawEllipse(QRectF(x, middle - kRecDotSize / 2.0, kRecDotSize, kRecDotSize));
        x += kRecDotSize + kBadgeGap;
    }
    // Weight follows recording and colour follows running(): a pause changes the colour but leaves
    // the letters bold.
    font.setBold(look_.recording);
    painter.setFont(font);
    painter.setPen(look_.running() ? theme::recordingRed() : theme::muted());
    drawTextLine(painter, QRect(x, middle - metrics.height() / 2, width() - x, metrics.height()), Qt::AlignLeft, badgeText());
}

PreviewCard::PreviewCard(Recorder& recorder, SourceNames& names, QWidget* parent)
    : Card(16, Qt::AlignHCenter, parent)
    , recorder_(recorder)
    , names_(names)
    , finder_(new ViewFinder(this))
    , settings_(new QWidget(this))
    , cursor_(new QCheckBox(QStringLiteral("显示鼠标"), settings_))
    , countdown_(new QCheckBox(QStringLiteral("3 秒倒计时"), settings_))
{
    setObjectName(QStringLiteral("previewCard"));
    settings_->setObjectName(QStringLiteral("previewSettings"));
    cursor_->setObjectName(QStringLiteral("cursor"));
    countdown_->setObjectName(QStringLiteral("countdownEnabled"));
    for (QCheckBox* box : {cursor_, countdown_})
        box->setFont(theme::font(11));
    // clicked comes from the user only, not from setChecked(), so render() can set the boxes
    // without writing the value back to the Recorder.
    connect(cursor_, &QCheckBox::clicked, this, [this](bool on) { recorder_.setCursor(on); });
    connect(countdown_, &QCheckBox::clicked, this, [this](bool on) { recorder_.setCountdownEnabled(on); });

    auto* row = new QHBoxLayout(settings_);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(cursor_);
    row->addStretch(1);
    row->addWidget(countdown_);

    addRow(finder_);
    addRow(settings_);
}

void PreviewCard::render(const Recorder& recorder)
{
    const Phase phase = recorder.phase();
    // In the other phases the name handed to previewSubtitle() is empty, so a subtitle for them
    // cannot be built on it.
    const bool needsName = (phase == Phase::idle || phase == Phase::starting) && !recorder.displays().empty();
    texts::PreviewFacts facts{phase,
                              !recorder.displays().empty(),
                              recorder.actualSize(),
                              recorder.fps(),
                              recorder.liveFileSizeText(),
                              needsName ? names_.selectionName(recorder) : std::string()};
    // Filled by position: the two flags share a type, as do the two texts, so a swapped pair would
    // still compile. During a countdown the clock's place shows the bare number, such as "3".
    finder_->setLook({recorder.session().underWay(),
                      recorder.paused(),
                      phase == Phase::countdown ? QString::number(recorder.countdown())
                                                : QString::fromStdString(recorder.clockText()),
                      texts::previewSubtitle(facts)});

    settings_->setEnabled(recorder.session().canChangeSettings());
    // A click has already flipped the box before the setter runs. If the Recorder kept its old
    // value, this puts the box back.
    if (cursor_->isChecked() != recorder.cursor())
        cursor_->setChecked(recorder.cursor());
    if (countdown_->isChecked() != recorder.countdownEnabled())
        countdown_->setChecked(recorder.countdownEnabled());
}

}  // namespace tarvo::ui
