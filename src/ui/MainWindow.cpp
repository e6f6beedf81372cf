#include "ui/MainWindow.h"

#include "session/Recorder.h"
#include "ui/MainView.h"
#include "ui/Theme.h"

#include <QGuiApplication>
#include <QShowEvent>

#include <utility>

namespace tarvo {

MainWindow::MainWindow(Recorder& recorder, FolderPanel& folderPanel, QWidget* parent)
    : QMainWindow(parent)
    , recorder_(recorder)
    , view_(new ui::MainView(recorder, folderPanel, this))
{
    setWindowTitle(QString::fromUtf8(kTitle));
    // Dark whatever the desktop's theme; set here, not for the whole application.
    setPalette(ui::theme::palette());
    setCentralWidget(view_);
    resize(kDefaultSize);
    setMinimumSize(kMinimumSize);
    // Not queued like the render: the window has to be gone before the first frame is taken.
    connect(&recorder, &Recorder::changed, this, &MainWindow::followCapture);
}

bool MainWindow::event(QEvent* event)
{
    // The application adds its menu bar after construction; the window's layout hears of it.
    if (event->type() == QEvent::LayoutRequest)
        fitMenuBar();
    return QMainWindow::event(event);
}

void MainWindow::fitMenuBar()
{
    const QWidget* bar = menuWidget();
    const int height = bar && !bar->isHidden() ? bar->sizeHint().height() : 0;
    if (std::exchange(menuBarHeight_, height) == height)
        return;
    setMinimumSize(kMinimumSize.width(), kMinimumSize.height() + height);
    // Before the first show the size is still the default one, which is the content's.
    if (!shown_)
        resize(width(), height + kDefaultSize.height());
}

void MainWindow::showEvent(QShowEvent* event)
{
    fitMenuBar();
    shown_ = true;
    QMainWindow::showEvent(event);
    // Lists the sources by itself when the permission is already there. The listing is the
    // recorder's own task; the window does not wait for it.
    recorder_.autoLoadIfAuthorized();
}

void MainWindow::followCapture()
{
    const Phase phase = recorder_.phase();
    // Not while the desktop's dialog chooses: the dialog belongs over this window.
    const bool capturingDisplay = !recorder_.windowMode() && !recorder_.choosingSource()
        && (phase == Phase::starting || recorder_.session().underWay());
    if (capturingDisplay && !awayForCapture_ && isVisible() && !isMinimized()) {
        awayForCapture_ = true;
        recorder_.ownWindowLeaves();
        if (unmapsToHide())
            hide();
        else
            showMinimized();
    } else if (phase == Phase::idle && awayForCapture_) {
        comeBack();
    }
}

void MainWindow::comeBack()
{
    if (!std::exchange(awayForCapture_, false))
        return;
    if (unmapsToHide()) {
        // A new toplevel: the desktop shows it as a window that has just opened.
        show();
        raise();
        activateWindow();
        return;
    }
    // Only a window that is still there and still minimised comes back: one the user closed
    // or brought back meanwhile is left as it is.
    if (isVisible() && isMinimized())
        setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
}

bool MainWindow::unmapsToHide()
{
    // Qt's Wayland platform forgets a minimise request at once: isMinimized() stays false, and
    // nothing it can do would undo the minimise.
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

}  // namespace tarvo
