#pragma once

#include <filesystem>

namespace tarvo::bench {

// Recording a Wayland screen through the ScreenCast portal on the headless test desktop
// (tests/wayland/testbed.sh, 1280×720, its 30 fps cap): frames in the file against frames the
// stream delivered over 60 s of continuous change, the backend's CPU per frame against a bare
// consumer that only copies each buffer, and a still screen's CPU.
void comparePortalCapture(const std::filesystem::path& scratch);

}  // namespace tarvo::bench
