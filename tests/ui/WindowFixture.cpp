/*
 * Opens a real main window over the scripted recorder and drives it from the test's own thread. A
 * test sets up the scripted desktop first, then calls openWindow(), and lets renders run before it
 * reads a widget, since the widgets follow the recorder with a delay.
 */
#include "ui/WindowFixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPixmap>
#include <QWindow>

namespace tarvo::test {

WindowTest::~WindowTest()
{
    // The window goes before the recorder it shows.
    window.reset();
}

MainWindow& WindowTest::openWindow(bool withMenuBar)
{
    if (!recorder)
        makeRecorder();
    window = std::make_unique<MainWindow>(*recorder, folderPanel);
    if (withMenuBar)
        window->menuBar()->addMenu(QStringLiteral("录制"));
    window->show();
    // A failure here is recorded but does not stop the test, as a function returning a reference
    // cannot use ASSERT.
    EXPECT_TRUE(runUntil([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }))
        << "the window never came on screen";
    settleRender();
    return *window;
}

void WindowTest::settleRender()
{
    // Posted events go first, then whatever the window system has pending.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

::testing::AssertionResult WindowTest::listed()
{
    // An empty display list counts as not listed, even when loading has ended.
    if (!runUntil([&] { return !recorder->loading() && !recorder->displays().empty(); }))
        return ::testing::AssertionFailure() << "the sources were not listed";
    settleRender();
    return ::testing::AssertionSuccess();
}

void WindowTest::clickAt(QWidget* widget, QPoint point)
{
    const QPointF local(point);
    const QPointF global(widget->mapToGlobal(point));
    QMouseEvent press(QEvent::MouseButtonPress, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &press);
    // On release the left button is no longer among the held buttons.
    QMouseEvent release(QEvent::MouseButtonRelease, local, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &release);
}

void WindowTest::saveScreenshot(const QPixmap& picture, const QString& name)
{
    const QDir folder(QStringLiteral(TARVO_SCREENSHOT_DIR));
    ASSERT_TRUE(folder.mkpath(QStringLiteral(".")));
    const QString path = folder.filePath(name + QStringLiteral(".png"));
    EXPECT_TRUE(picture.save(path)) << path.toStdString();
}

}  // namespace tarvo::test
