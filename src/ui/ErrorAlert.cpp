#include "ui/ErrorAlert.h"

#include "session/Recorder.h"
#include "ui/Theme.h"
#include "ui/ViewTexts.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTextLayout>

#include <algorithm>

namespace tarvo::ui {

namespace {

// About 30 Chinese characters at the alert's font: longer lines are hard to read.
constexpr int kWidestTextPixels = 430;
// A line of fewer characters than this under a longer one reads as a stray ("面。").
constexpr int kFewestCharactersOnALine = 4;

// Whether `text`, wrapped as a label wraps it at `width`, puts a stray few characters on a
// line of their own.
bool leavesStray(const QFont& font, const QString& text, int width)
{
    for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
        QTextLayout layout(paragraph, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WordWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        int lines = 0;
        bool stray = false;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            ++lines;
            stray |= lines > 1 && paragraph.mid(line.textStart(), line.textLength()).trimmed().size() < kFewestCharactersOnALine;
        }
        layout.endLayout();
        if (stray)
            return true;
    }
    return false;
}

// The width for the message: each paragraph on one line where it is short enough, else the
// widest width up to the limit at which no paragraph leaves a stray few characters alone.
int messageWidth(const QFont& font, const QString& text)
{
    const QFontMetrics metrics(font);
    int natural = 0;
    for (const QString& paragraph : text.split(QLatin1Char('\n')))
        natural = std::max(natural, metrics.horizontalAdvance(paragraph) + 2);
    const int widest = std::min(natural, kWidestTextPixels);
    const int step = std::max(1, metrics.horizontalAdvance(QChar(u'字')) / 2);
    for (int width = widest; width >= widest / 2; width -= step)
        if (!leavesStray(font, text, width))
            return width;
    return widest;
}

}  // namespace

ErrorAlert::ErrorAlert(Recorder& recorder, QWidget* window)
    : QObject(window)
    , recorder_(recorder)
    , box_(new QMessageBox(window))
{
    box_->setObjectName(QStringLiteral("errorAlert"));
    box_->setWindowTitle(QString::fromUtf8(texts::kAlertTitle));
    box_->setText(QString::fromUtf8(texts::kAlertTitle));
    box_->setIcon(QMessageBox::Warning);
    box_->setWindowModality(Qt::WindowModal);
    // A dialog is a window of its own and takes no palette from its parent.
    box_->setPalette(theme::palette());
    dismiss_ = box_->addButton(QString::fromUtf8(texts::kAlertDismiss), QMessageBox::RejectRole);
    permissions_ = box_->addButton(QString::fromUtf8(texts::kAlertOpenPermissions), QMessageBox::AcceptRole);
    box_->setDefaultButton(dismiss_);
    box_->setEscapeButton(dismiss_);

    connect(permissions_, &QPushButton::clicked, this, [this] { recorder_.openPermissions(); });
    // Every way out (either button, Escape, the window's close button) ends here.
    connect(box_, &QMessageBox::finished, this, [this] {
        if (recorder_.error())
            recorder_.clearError();
    });
}

void ErrorAlert::render(const Recorder& recorder)
{
    const auto& error = recorder.error();
    if (!error) {
        if (box_->isVisible())
            box_->hide();
        return;
    }
    // Only a permission has a setting to go to; for any other cause the settings would not help.
    permissions_->setVisible(recorder.permissionMissing());
    // A window that is not on screen keeps the message until it is shown again.
    if (!box_->parentWidget()->window()->isVisible())
        return;
    // A new message while the alert is open replaces the one shown.
    const QString message = QString::fromStdString(*error);
    if (box_->informativeText() != message) {
        box_->setInformativeText(message);
        // The box sizes itself to its labels; left to itself it wraps a short message narrowly,
        // and a sentence's last character ends up alone on a line.
        if (auto* label = box_->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
            label->setFixedWidth(messageWidth(label->font(), message));
    }
    if (!box_->isVisible())
        box_->open();
}

}  // namespace tarvo::ui
