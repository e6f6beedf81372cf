#include "app/DisplayFallback.h"

#include <QByteArray>
#include <QtGlobal>

namespace tarvo {

void fallBackToOffscreenWithoutDisplay()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return;
    // Capture works on X11 (XWayland included), so xcb is the platform. Qt tries the listed
    // platforms in order: an unreachable DISPLAY then ends in offscreen instead of an abort.
    // Without DISPLAY there is nothing to try, and skipping xcb avoids its warning.
    const QByteArray platform = qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb;offscreen";
    qputenv("QT_QPA_PLATFORM", platform);
}

}  // namespace tarvo
