#include "app/CommandLine.h"
#include "app/DisplayFallback.h"
#include "app/SelfTestLauncher.h"

#include <QApplication>

#include <cstdio>
#include <span>

int main(int argc, char* argv[])
{
    const std::span<char* const> arguments(argv, static_cast<std::size_t>(argc));
    if (tarvo::cli::isCommand(arguments))
        return tarvo::cli::run(argc, argv);
    const bool selfTest = tarvo::SelfTestLauncher::isRequested(arguments);

    tarvo::fallBackToOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("tarvo-capture"));
    QCoreApplication::setApplicationName(QStringLiteral("tarvo-capture"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvo-capture"));

    if (!selfTest) {
        std::puts("主窗口尚在开发中。用法见 tarvo-capture --help");
        return 0;
    }
    tarvo::SelfTestLauncher launcher;
    launcher.start();
    return app.exec();
}
