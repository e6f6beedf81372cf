#pragma once

#include "session/SessionFixture.h"
#include "ui/MainView.h"
#include "ui/MainWindow.h"

#include <QPixmap>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <memory>

namespace tarvo::test {

// A shown main window over the recorder of SessionTest (scripted capture service, fake desktop,
// real FFmpeg writer), on the test X server.
class WindowTest : public SessionTest {
protected:
    ~WindowTest() override;

    // Makes the recorder unless there is one, shows the window (with a "录制" menu in its menu
    // bar when asked, as the application has), and waits until it is on screen and rendered
    // (its appearance task may still be listing).
    MainWindow& openWindow(bool withMenuBar = false);
    ui::MainView& view() { return window->view(); }

    // The named widget of the window; fails the test when there is none.
    template <typename T>
    T* find(const char* name)
    {
        T* found = window->findChild<T*>(QString::fromUtf8(name));
        EXPECT_NE(found, nullptr) << "no widget " << name;
        return found;
    }

    // Lets pending renders run.
    void settleRender();
    // Waits until the recorder has listed its sources.
    ::testing::AssertionResult listed();

    // Presses and releases the left button at `point` of `widget`, as a user would.
    static void clickAt(QWidget* widget, QPoint point);
    // Saves a picture as a PNG into the build's screenshot folder, for people to look at.
    static void saveScreenshot(const QPixmap& picture, const QString& name);

    std::unique_ptr<MainWindow> window;
};

}  // namespace tarvo::test
