/*
 * Settles the backend from the first source that answers: an explicit choice, then the environment
 * variable, then the session type.
 */
#include "app/CaptureBackend.h"

#include <QByteArray>
#include <QtGlobal>

#include <stdexcept>

namespace tarvo {

std::optional<CaptureBackend> captureBackendNamed(const std::string& name)
{
    if (name == "x11")
        return CaptureBackend::x11;
    if (name == "portal")
        return CaptureBackend::portal;
    return std::nullopt;
}

bool isWaylandSession()
{
    // Desktops set the session type; WAYLAND_DISPLAY covers a compositor started by hand.
    return qgetenv("XDG_SESSION_TYPE") == "wayland" || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

CaptureBackend chooseCaptureBackend(std::optional<CaptureBackend> chosen)
{
    // Returning here leaves the variable unread, so a bad value in it cannot throw when a choice
    // was given.
    if (chosen)
        return *chosen;
    const QByteArray variable = qgetenv(kCaptureBackendVariable);
    // Unset and empty look the same here, and both fall through to the session.
    if (!variable.isEmpty()) {
        const auto named = captureBackendNamed(variable.toStdString());
        if (!named)
            throw std::invalid_argument(std::string(kCaptureBackendVariable) + " 只能是 x11 或 portal");
        return *named;
    }
    return isWaylandSession() ? CaptureBackend::portal : CaptureBackend::x11;
}

}  // namespace tarvo
