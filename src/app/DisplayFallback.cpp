#include "app/DisplayFallback.h"

#include <QByteArray>
#include <QtGlobal>

namespace tarvo {

bool chooseQtPlatform(bool selfTest)
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return true;
    // Qt tries the listed platforms in order, so an unreachable display ends in the next one
    // instead of an abort.
    QByteArray platforms;
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        platforms = "wayland";
    if (!qEnvironmentVariableIsEmpty("DISPLAY"))
        platforms += platforms.isEmpty() ? "xcb" : ";xcb";
    if (selfTest)
        platforms += platforms.isEmpty() ? "offscreen" : ";offscreen";
    if (platforms.isEmpty())
        return false;
    qputenv("QT_QPA_PLATFORM", platforms);
    return true;
}

}  // namespace tarvo
