#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace tarvo {

// SIGINT, SIGTERM and SIGHUP as a Qt signal on the main thread (through a self-pipe), so a
// quit from the terminal or the session goes through the same quit rule as any other; and
// SIGUSR2, which pauses or resumes a recording, as command-line recorders do.
class ProcessSignals : public QObject {
    Q_OBJECT

public:
    explicit ProcessSignals(QObject* parent = nullptr);
    ~ProcessSignals() override;

signals:
    void quitRequested(int signalNumber);
    void pauseToggleRequested();

private:
    void drain();

    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tarvo
