#pragma once

#include <QObject>

class QMessageBox;
class QPushButton;
class QWidget;

namespace tarvo {
class Recorder;
}

namespace tarvo::ui {

// The "录屏提示" alert. Its visibility is the recorder's `error`: a message opens it, and any
// way of closing it clears `error`, so the same message is never shown twice.
class ErrorAlert : public QObject {
public:
    ErrorAlert(Recorder& recorder, QWidget* window);
    void render(const Recorder& recorder);

    QMessageBox* box() const { return box_; }
    QPushButton* dismissButton() const { return dismiss_; }
    QPushButton* permissionsButton() const { return permissions_; }

private:
    Recorder& recorder_;
    QMessageBox* box_;
    QPushButton* dismiss_;
    QPushButton* permissions_;
};

}  // namespace tarvo::ui
