#pragma once

#include <optional>
#include <string>

namespace tarvo {

// Which capture service records the screen.
enum class CaptureBackend {
    x11,     // the X server named by $DISPLAY (Xwayland included)
    portal,  // the desktop's ScreenCast portal and PipeWire (Wayland)
};

// Environment variable that picks the backend by hand: "x11" or "portal".
inline constexpr const char* kCaptureBackendVariable = "TARVO_CAPTURE_BACKEND";

// The backend named "x11" or "portal"; none for anything else.
std::optional<CaptureBackend> captureBackendNamed(const std::string& name);

// A Wayland session records through the portal, any other through X11.
bool isWaylandSession();

// `chosen` (the command line's choice) if given, else the environment variable's, else what
// the session calls for. Throws std::invalid_argument when the variable names no backend.
CaptureBackend chooseCaptureBackend(std::optional<CaptureBackend> chosen = std::nullopt);

}  // namespace tarvo
