#pragma once

#include <QMainWindow>

namespace tarvo {

class Recorder;

// The application's one main window. It holds no state of its own: it renders the Recorder
// and writes the user's choices back to it. Its menu bar is left to the application, which
// puts the "录制" menu there.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr const char* kTitle = "Tarvo录屏";

    explicit MainWindow(Recorder& recorder, QWidget* parent = nullptr);

private:
    Recorder& recorder_;
};

}  // namespace tarvo
