#include "app/DisplayFallback.h"
#include "app/SelfTestLauncher.h"

#include <QApplication>

#include <cstdio>
#include <span>

int main(int argc, char* argv[])
{
    const bool selfTest = tarvo::SelfTestLauncher::isRequested(std::span<char* const>(argv, static_cast<std::size_t>(argc)));

    tarvo::fallBackToOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("tarvo-capture"));
    QCoreApplication::setApplicationName(QStringLiteral("tarvo-capture"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tarvo-capture"));

    if (!selfTest) {
        std::puts("用法：tarvo-capture --self-test    编码器自检（主窗口尚在开发中）");
        return 0;
    }
    tarvo::SelfTestLauncher launcher;
    launcher.start();
    return app.exec();
}
