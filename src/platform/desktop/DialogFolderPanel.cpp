#include "platform/desktop/DialogFolderPanel.h"

#include <QApplication>
#include <QFileDialog>
#include <QString>
#include <QStringList>

#include <system_error>

namespace tarvo {

namespace {

// The recording folder is only created when first needed; a dialog told to start in a missing
// folder would open in the working directory instead of near it.
std::filesystem::path nearestExistingFolder(std::filesystem::path folder)
{
    std::error_code ignored;
    while (!folder.empty() && !std::filesystem::is_directory(folder, ignored)) {
        if (folder == folder.parent_path())
            break;
        folder = folder.parent_path();
    }
    return folder;
}

}  // namespace

std::optional<std::filesystem::path> DialogFolderPanel::chooseDirectory(const std::filesystem::path& start,
                                                                        const std::string& prompt)
{
    QFileDialog dialog(QApplication::activeWindow());
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setDirectory(QString::fromStdString(nearestExistingFolder(start).string()));
    dialog.setLabelText(QFileDialog::Accept, QString::fromStdString(prompt));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty() || chosen.first().isEmpty())
        return std::nullopt;
    return std::filesystem::path(chosen.first().toStdString());
}

}  // namespace tarvo
