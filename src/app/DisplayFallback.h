#pragma once

namespace tarvo {

// Before the QApplication exists, when the user has not chosen a Qt platform: Wayland's on a
// Wayland session (X11's through Xwayland after it), X11's where only an X server is named.
// Qt's offscreen platform is only for the self-test, so that "--self-test" also runs on a
// machine without a desktop; the window never runs there. False when there is no desktop to
// show the window on.
bool chooseQtPlatform(bool selfTest);

}  // namespace tarvo
