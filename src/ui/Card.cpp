/*
 * Stacks widgets in a padded column over a painted rounded surface, and builds the headings and
 * text labels that go into such cards. The column layout is installed on the card itself, so added
 * rows become its children and are deleted with it. A heading is a plain widget, to be added like
 * another row.
 */
#include "ui/Card.h"

#include "ui/Theme.h"

#include "ui/Widgets.h"

#include <QHBoxLayout>
#include <QPainter>

namespace tarvo::ui {

namespace {
constexpr int kCardPadding = 18;
constexpr int kCardRadius = 15;
constexpr int kDefaultSpacing = 8;  // between the items of a row that names none
}  // namespace

Card::Card(int spacing, Qt::Alignment rowAlignment, QWidget* parent)
    : QWidget(parent)
    , rows_(new QVBoxLayout(this))
    , rowAlignment_(rowAlignment)
{
    rows_->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    rows_->setSpacing(spacing);
    // Maximum makes the size hint the tallest the card may get, so spare height in the parent does
    // not stretch it.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

void Card::addRow(QWidget* row, bool stretch)
{
    // An empty alignment lets the row fill its cell; otherwise it keeps to its size hint and is
    // placed by rowAlignment_.
    rows_->addWidget(row, 0, stretch ? Qt::Alignment() : rowAlignment_);
}

void Card::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(theme::surface());
    painter.drawRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
}

QWidget* cardHeading(const QString& number, const QString& title, QWidget* parent)
{
    auto* heading = new QWidget(parent);
    auto* row = new QHBoxLayout(heading);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(kDefaultSpacing);
    auto* numberLabel = makeLabel(number, 10, QFont::Medium, theme::accent(), heading);
    numberLabel->setFont(theme::font(10, QFont::Medium, theme::Design::monospaced));
    row->addWidget(numberLabel, 0, Qt::AlignVCenter);
    row->addWidget(makeLabel(title, 14, QFont::DemiBold, theme::primaryText(), heading), 0, Qt::AlignVCenter);
    // Takes the spare width, which keeps number and title together at the left.
    row->addStretch(1);
    return heading;
}

ElidedLabel* makeLabel(const QString& text, int pixelSize, QFont::Weight weight, const QColor& colour, QWidget* parent,
                       int maxLines)
{
    auto* label = new ElidedLabel(Qt::ElideRight, maxLines, parent);
    label->setFont(theme::font(pixelSize, weight));
    label->setColour(colour);
    label->setText(text);
    return label;
}

}  // namespace tarvo::ui
