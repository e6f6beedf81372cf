/*
 * Shows the window's titles and, at the right, a capsule that tells the recorder's state. render()
 * turns phase, countdown and clock into a colour and a text and hands them to the pill. The pill
 * stores them, asks for a new layout or a repaint only where something changed, and draws itself.
 * Its measuring and its painting use the same padding constants and have to stay in agreement.
 */
#include "ui/HeaderBar.h"

#include "session/Recorder.h"
#include "ui/Card.h"
#include "ui/Theme.h"
#include "ui/ViewTexts.h"
#include "ui/Widgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace tarvo::ui {

namespace {
constexpr int kPillPaddingX = 12;
constexpr int kPillPaddingY = 8;
constexpr int kDotSize = 7;
constexpr int kDotGap = 6;
constexpr int kExtraTopPadding = 12;

// The four phases that leave the switch by `break` share the amber after it.
QColor dotColourFor(Phase phase)
{
    switch (phase) {
    case Phase::idle: return theme::accent();
    // Red only while the recording runs: a paused one records nothing.
    case Phase::recording: return theme::recordingRed();
    case Phase::paused: return theme::muted();
    case Phase::scheduled:
    case Phase::countdown:
    case Phase::starting:
    case Phase::saving:
        break;
    }
    return theme::warningAmber();
}
}  // namespace

StatusPill::StatusPill(QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("statusPill"));
    setFont(theme::font(11, QFont::Medium));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusPill::setStatus(const QColor& dot, const QString& text, bool monospaced)
{
    const bool dotChanged = assign(dot_, dot);
    const bool textChanged = assign(text_, text);
    // Only the font depends on this flag, and QWidget repaints and asks for a new layout by itself
    // when its font changes. So the flag is missing from the tests below.
    if (assign(monospaced_, monospaced))
        setFont(theme::font(11, QFont::Medium, monospaced ? theme::Design::monospaced : theme::Design::standard));
    if (textChanged)
        updateGeometry();
    if (dotChanged || textChanged)
        update();
}

QSize StatusPill::sizeHint() const
{
    const QFontMetrics metrics(font());
    // A text 60 wide and 15 high gives 12 + 7 + 6 + 60 + 1 + 12 = 98 by 8 + 15 + 8 = 31. The fixed
    // size policy makes this the pill's real size in the layout.
    return {kPillPaddingX + kDotSize + kDotGap + metrics.horizontalAdvance(text_) + 1 + kPillPaddingX,
            kPillPaddingY + std::max(metrics.height(), kDotSize) + kPillPaddingY};
}

void StatusPill::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::white(0.045));
    // A radius of half the height makes both ends full half circles.
    painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    painter.setBrush(dot_);
    painter.drawEllipse(QRectF(kPillPaddingX, (height() - kDotSize) / 2.0, kDotSize, kDotSize));
    painter.setFont(font());
    painter.setPen(theme::primaryText());
    // The same sum as in sizeHint(), here 25; change both together or the text is cut off or sits
    // off balance.
    const int textLeft = kPillPaddingX + kDotSize + kDotGap;
    drawTextLine(painter, QRect(textLeft, 0, width() - textLeft, height()), Qt::AlignLeft, text_);
}

HeaderBar::HeaderBar(QWidget* parent)
    : QWidget(parent)
    , pill_(new StatusPill(this))
{
    setObjectName(QStringLiteral("header"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, kExtraTopPadding, 0, 0);
    row->setSpacing(8);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(7);
    titles->addWidget(makeLabel(QString::fromUtf8(texts::kTitle), 26, QFont::DemiBold, theme::primaryText(), this));
    titles->addWidget(makeLabel(QString::fromUtf8(texts::kSubtitle), 12, QFont::Normal, theme::muted(), this));
    row->addLayout(titles);
    row->addStretch(1);
    // AlignTop keeps the pill at its own height beside the title instead of centring it on both
    // lines.
    row->addWidget(pill_, 0, Qt::AlignTop);
}

void HeaderBar::render(const Recorder& recorder)
{
    const Phase phase = recorder.phase();
    // Scheduled, the clock counts down to the start.
    const std::string clock =
        phase == Phase::scheduled ? tarvo::texts::clockText(recorder.secondsToStart()) : recorder.clockText();
    // Monospaced while a recording is under way: the digits are equally wide, so a running clock
    // does not make the pill's width jitter.
    pill_->setStatus(dotColourFor(phase), texts::statusText(phase, recorder.countdown(), clock),
                     recorder.session().underWay());
}

}  // namespace tarvo::ui
