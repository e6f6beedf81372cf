// The application's global shortcuts on the desktop it runs in, as a line per event on its
// standard output ("bound", "activated ID"), for tests that press the keys from outside. Ends
// after the seconds given as its argument (20 by default).

#include "platform/portal/PortalServices.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const int seconds = argc > 1 ? std::stoi(argv[1]) : 20;
    const unsigned ctrlShift = tarvo::GlobalShortcut::ctrl | tarvo::GlobalShortcut::shift;
    tarvo::GlobalShortcuts::Handlers handlers;
    handlers.bound = [] {
        std::printf("bound\n");
        std::fflush(stdout);
    };
    handlers.activated = [](const std::string& id) {
        std::printf("activated %s\n", id.c_str());
        std::fflush(stdout);
    };
    const auto shortcuts = tarvo::portal::makeGlobalShortcuts(
        {{"start", "开始录制", ctrlShift, 'r'}, {"stop", "停止并保存", ctrlShift, 's'}}, handlers);
    QTimer::singleShot(seconds * 1000, &application, &QCoreApplication::quit);
    return QCoreApplication::exec();
}
