#include "ui/MainView.h"

#include "session/Recorder.h"
#include "ui/ErrorAlert.h"
#include "ui/Footer.h"
#include "ui/HeaderBar.h"
#include "ui/PreviewCard.h"
#include "ui/QualityCard.h"
#include "ui/Sidebar.h"
#include "ui/SourceCard.h"
#include "ui/Theme.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tarvo::ui {

namespace {
constexpr int kContentPadding = 28;
constexpr int kContentSpacing = 20;
constexpr int kColumnSpacing = 18;

QVBoxLayout* cardColumn()
{
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(kColumnSpacing);
    return column;
}
}  // namespace

MainView::MainView(Recorder& recorder, FolderPanel& folderPanel, QWidget* parent)
    : QWidget(parent)
    , recorder_(recorder)
    , header_(new HeaderBar(this))
    , source_(new SourceCard(recorder, names_, this))
    , preview_(new PreviewCard(recorder, names_, this))
    , quality_(new QualityCard(recorder, this))
    , audio_(new AudioCard(recorder, this))
    , footer_(new Footer(recorder, folderPanel, this))
    , contentLayout_(nullptr)
    , alert_(new ErrorAlert(recorder, this))
{
    setObjectName(QStringLiteral("mainView"));

    auto* left = cardColumn();
    left->addWidget(source_);
    left->addWidget(preview_);
    left->addStretch(1);

    auto* right = cardColumn();
    right->addWidget(quality_);
    right->addWidget(audio_);
    right->addStretch(1);
    auto* rightColumn = new QWidget(this);
    rightColumn->setObjectName(QStringLiteral("rightColumn"));
    rightColumn->setFixedWidth(kRightColumnWidth);
    rightColumn->setLayout(right);

    auto* cards = new QHBoxLayout;
    cards->setSpacing(kColumnSpacing);
    cards->addLayout(left, 1);
    cards->addWidget(rightColumn, 0, Qt::AlignTop);

    // The content scrolls, both ways, rather than overlap itself or lose its right-hand side
    // in a window smaller than its layout: tiling desktops and small screens ignore the
    // window's minimum size, and a taller font needs more height. At the window's own sizes
    // it fits and no scroll bar shows.
    auto* contentArea = new QWidget;
    contentArea->setObjectName(QStringLiteral("content"));
    auto* content = new QVBoxLayout(contentArea);
    contentLayout_ = content;
    content->setContentsMargins(kContentPadding, kContentPadding, kContentPadding, kContentPadding);
    content->setSpacing(kContentSpacing);
    content->addWidget(header_);
    content->addLayout(cards);
    content->addWidget(footer_);
    content->addStretch(1);

    auto* frame = new QHBoxLayout(this);
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSpacing(0);
    auto* scroller = new QScrollArea(this);
    scroller->setObjectName(QStringLiteral("contentScroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setWidget(contentArea);
    scroller->viewport()->setAutoFillBackground(false);
    contentArea->setAutoFillBackground(false);

    frame->addWidget(new Sidebar(recorder, this));
    frame->addWidget(scroller, 1);

    connect(&recorder, &Recorder::changed, this, &MainView::scheduleRender);
    render();
}

void MainView::scheduleRender()
{
    if (renderPending_)
        return;
    renderPending_ = true;
    QMetaObject::invokeMethod(this, &MainView::render, Qt::QueuedConnection);
}

void MainView::render()
{
    renderPending_ = false;
    // Showing a widget lays out all its ancestors at once, so a render that shows several would
    // lay out the whole content several times. Paused, it is laid out once, after the render,
    // by the layout request that showing and hiding post anyway.
    contentLayout_->setEnabled(false);
    header_->render(recorder_);
    source_->render(recorder_);
    preview_->render(recorder_);
    quality_->render(recorder_);
    audio_->render(recorder_);
    footer_->render(recorder_);
    alert_->render(recorder_);
    contentLayout_->setEnabled(true);
    ++renders_;
    emit rendered();
}

void MainView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A message that came while the window was away.
    alert_->render(recorder_);
}

void MainView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), theme::windowBackground());
}

}  // namespace tarvo::ui
