#pragma once

#include <QObject>

namespace tarvo {

class Recorder;

// Qt's X11 platform ends the process with exit() from inside the event loop when the X server
// goes away ("The X11 connection broke"), so no quit rule runs. While this lives, a recording
// under way is finished from the exit path instead: an atexit handler, on the main thread
// (never from a signal handler), that waits a while for the file before the process ends.
class FinishAtExit : public QObject {
public:
    explicit FinishAtExit(Recorder& recorder, QObject* parent = nullptr);
    ~FinishAtExit() override;
    FinishAtExit(const FinishAtExit&) = delete;
    FinishAtExit& operator=(const FinishAtExit&) = delete;
};

}  // namespace tarvo
