/*
 * Builds the left column once, in the constructor, from three helper functions that each return a
 * finished block already parented to the sidebar. The stretch added between the navigation and the
 * closing texts takes all spare height, which holds the first two blocks at the top and the last
 * at the bottom. The recorder is passed through only for the click on the recordings button, so no
 * reference is stored and no later update is needed.
 */
#include "ui/Sidebar.h"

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

constexpr int kSidePadding = 18;
constexpr int kTopPadding = 27;
constexpr int kBottomPadding = 24;

QWidget* brandRow(QWidget* parent)
{
    auto* brand = new QWidget(parent);
    auto* row = new QHBoxLayout(brand);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(9);
    row->addWidget(new SymbolView(Symbol::recordCircle, 25, theme::accent(), brand));
    row->addWidget(makeLabel(QString::fromUtf8(texts::kBrand), 17, QFont::Bold, theme::primaryText(), brand));
    row->addStretch(1);
    return brand;
}

// The click handler captures the recorder by reference, so the recorder must outlive the returned
// widget. Passing `nav` as the context object ends the connection when that widget is destroyed.
QWidget* navigation(Recorder& recorder, QWidget* parent)
{
    auto* nav = new QWidget(parent);
    auto* column = new QVBoxLayout(nav);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);

    auto* current = new FlatButton(QString::fromUtf8(texts::kCurrentPage), theme::font(13, QFont::Medium), theme::accent(), nav);
    current->setLeadingSymbol(Symbol::workbench, 15);
    current->setPadding(QMargins(12, 12, 12, 12));
    current->setBackground(theme::withOpacity(theme::accent(), 0.09), 10);
    current->setFillWidth(true);
    // This entry only looks like a button: it is not interactive and no click is connected to it.
    current->setInteractive(false);
    current->setObjectName(QStringLiteral("currentPage"));
    column->addWidget(current);

    auto* recordings = new FlatButton(QString::fromUtf8(texts::kMyRecordings), theme::font(13), theme::muted(), nav);
    recordings->setLeadingSymbol(Symbol::folder, 15);
    recordings->setPadding(QMargins(12, 12, 12, 12));
    recordings->setFillWidth(true);
    recordings->setObjectName(QStringLiteral("myRecordings"));
    QObject::connect(recordings, &FlatButton::clicked, nav, [&recorder] { recorder.openFolder(); });
    column->addWidget(recordings);
    return nav;
}

QWidget* closingTexts(QWidget* parent)
{
    auto* closing = new QWidget(parent);
    auto* column = new QVBoxLayout(closing);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(9);

    // The motto's two lines, 5 points further apart than the font sets them.
    auto* motto = new QWidget(closing);
    auto* lines = new QVBoxLayout(motto);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(5);
    // split() keeps empty parts, so a blank line in the motto would still get a label of its own,
    // and a motto without a newline gives one label.
    for (const QString& line : QString::fromUtf8(texts::kMotto).split(QLatin1Char('\n')))
        lines->addWidget(makeLabel(line, 15, QFont::Medium, theme::primaryText(), motto));
    column->addWidget(motto);

    column->addWidget(makeLabel(QString::fromUtf8(texts::kLocalRecording), 11, QFont::Normal, theme::muted(), closing));
    column->addSpacing(12);
    auto* version = makeLabel(QString::fromUtf8(texts::kVersion), 10, QFont::Normal, theme::withOpacity(theme::muted(), 0.7),
                              closing);
    version->setObjectName(QStringLiteral("version"));
    // Replaces the whole font that makeLabel() set, which is why size and weight are given again.
    version->setFont(theme::font(10, QFont::Normal, theme::Design::monospaced));
    column->addWidget(version);
    return closing;
}

}  // namespace

Sidebar::Sidebar(Recorder& recorder, QWidget* parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("sidebar"));
    setFixedWidth(kWidth);
    auto* column = new QVBoxLayout(this);
    // The side padding leaves the blocks 168 - 2 * 18 = 132 points of width.
    column->setContentsMargins(kSidePadding, kTopPadding, kSidePadding, kBottomPadding);
    column->setSpacing(28);
    column->addWidget(brandRow(this));
    column->addWidget(navigation(recorder, this));
    column->addStretch(1);
    column->addWidget(closingTexts(this));
}

void Sidebar::paintEvent(QPaintEvent*)
{
    // The fill is almost transparent, so it lightens what lies behind the column instead of
    // covering it.
    QPainter painter(this);
    painter.fillRect(rect(), theme::white(0.025));
}

}  // namespace tarvo::ui
