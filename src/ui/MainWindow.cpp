#include "ui/MainWindow.h"

#include "session/Recorder.h"

namespace tarvo {

MainWindow::MainWindow(Recorder& recorder, QWidget* parent)
    : QMainWindow(parent)
    , recorder_(recorder)
{
    setWindowTitle(QString::fromUtf8(kTitle));
    resize(1000, 730);
    setMinimumSize(980, 710);
}

}  // namespace tarvo
