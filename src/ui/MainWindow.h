#pragma once

#include <QMainWindow>

namespace tarvo {

class FolderPanel;
class Recorder;

namespace ui {
class MainView;
}

// The application's one main window. It holds no state of its own: it renders the Recorder
// and writes the user's choices back to it. Its menu bar is left to the application, which
// puts the "录制" menu there.
//
// Its sizes are those of the content: 1000 × 730 at first, never less than 980 × 710. A menu bar
// in the window comes on top of that, as a title bar would.
//
// X11 cannot keep a window out of a picture of the whole screen, so while a display is being
// recorded the window gets out of the way: it is minimised when the capture starts and comes
// back when the session is idle again. On Wayland a client is never told that it was
// minimised or restored, and cannot restore itself, so there it hides (unmaps) instead and is
// mapped again at the end.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr const char* kTitle = "Tarvo录屏";
    static constexpr QSize kDefaultSize{1000, 730};
    static constexpr QSize kMinimumSize{980, 710};

    // `folderPanel` is the dialog the window chooses the recordings' folder in.
    MainWindow(Recorder& recorder, FolderPanel& folderPanel, QWidget* parent = nullptr);

    ui::MainView& view() const { return *view_; }
    // Out of the way of a display recording by its own doing (minimised, or hidden on Wayland).
    bool awayForCapture() const { return awayForCapture_; }
    // Brings the window back from where it went for a capture: un-minimised, or mapped again.
    void comeBack();

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void followCapture();
    static bool unmapsToHide();
    void fitMenuBar();

    Recorder& recorder_;
    ui::MainView* view_;
    bool awayForCapture_ = false;
    int menuBarHeight_ = 0;  // already added to the sizes
    bool shown_ = false;
};

}  // namespace tarvo
