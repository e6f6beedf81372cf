// The region overlay alone, for a test that drives it on a Wayland desktop from outside (a
// virtual pointer and keyboard) the way a user does, on the output named by its argument (else
// the primary one). Prints "shown WxH" (points) once the desktop shows it over the whole output, "region X,Y,WxH" after each key it was given and each release of the mouse button,
// then "chosen X,Y,WxH" or "cancelled", and quits; nothing after 60 s is a failure. Its
// background is the portal capture service's picture of the screen, as in the application.
#include "platform/desktop/SettingsPreferences.h"
#include "platform/portal/PortalCaptureService.h"
#include "platform/portal/PortalScreens.h"
#include "ui/RegionOverlay.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <functional>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    for (QScreen* candidate : QGuiApplication::screens())
        if (argc > 1 && candidate->name() == QString::fromLocal8Bit(argv[1]))
            screen = candidate;
    tarvo::SettingsPreferences preferences;
    tarvo::portal::PortalCaptureService service({}, preferences);
    // The display as the application lists it: its pixels come from the compositor.
    tarvo::Display display;
    for (const tarvo::portal::ScreenRecord& record : tarvo::portal::screenRecords())
        if (record.name == screen->name().toStdString())
            display = tarvo::Display{record.id, record.width, record.height, {}};
    QPixmap background;
    if (const auto picture = service.stillPicture(display))
        background = tarvo::ui::backgroundOf(*picture);
    QPointer<tarvo::ui::RegionOverlay> overlay =
        new tarvo::ui::RegionOverlay(screen, QSize(display.width, display.height), {}, background);
    const auto say = [](const QString& line) {
        std::printf("%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    };
    QObject::connect(overlay, &tarvo::ui::RegionOverlay::chosen, [&](const QRect& r) {
        say(QStringLiteral("chosen %1,%2,%3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()));
        QCoreApplication::exit(0);
    });
    QObject::connect(overlay, &tarvo::ui::RegionOverlay::cancelled, [&] {
        say(QStringLiteral("cancelled"));
        QCoreApplication::exit(0);
    });
    // Told once the overlay has handled the event.
    class AfterInput : public QObject {
    public:
        using QObject::QObject;
        std::function<void()> then;
        bool eventFilter(QObject*, QEvent* event) override
        {
            if (event->type() == QEvent::KeyPress || event->type() == QEvent::MouseButtonRelease)
                QTimer::singleShot(0, this, then);
            return false;
        }
    } afterInput;
    afterInput.then = [&] {
        if (!overlay || !overlay->isVisible())
            return;  // chosen or cancelled
        const QRect r = overlay->regionInPixels();
        say(QStringLiteral("region %1,%2,%3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()));
    };
    overlay->installEventFilter(&afterInput);
    overlay->open();
    QTimer exposed;
    QObject::connect(&exposed, &QTimer::timeout, [&] {
        // Exposed at its full-screen size: from then on the desktop's pointer and keys reach it
        // (a short wait lets its first picture reach the screen too).
        if (overlay->windowHandle()->isExposed() && overlay->screen() == screen && overlay->geometry() == screen->geometry()) {
            exposed.stop();
            QTimer::singleShot(200, [&] { say(QStringLiteral("shown %1x%2").arg(overlay->width()).arg(overlay->height())); });
        }
    });
    exposed.start(20);
    QTimer::singleShot(60000, [] { QCoreApplication::exit(1); });
    return app.exec();
}
