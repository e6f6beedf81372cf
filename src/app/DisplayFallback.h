#pragma once

namespace tarvo {

// Before the QApplication exists: when the user has not chosen a Qt platform, use X11 and
// fall back to Qt's offscreen platform when no X server can be reached, so "--self-test"
// also runs on a machine without a desktop.
void fallBackToOffscreenWithoutDisplay();

}  // namespace tarvo
