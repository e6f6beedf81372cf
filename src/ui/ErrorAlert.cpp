#include "ui/ErrorAlert.h"

#include "session/Recorder.h"
#include "ui/Theme.h"
#include "ui/ViewTexts.h"

#include <QMessageBox>
#include <QPushButton>

namespace tarvo::ui {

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
    if (box_->informativeText() != message)
        box_->setInformativeText(message);
    if (!box_->isVisible())
        box_->open();
}

}  // namespace tarvo::ui
