#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <memory>

namespace tarvo {

// SIGINT, SIGTERM and SIGHUP as a Qt signal on the main thread (through a self-pipe), so a
// quit from the terminal or the session goes through the same quit rule as any other.
class QuitSignals : public QObject {
    Q_OBJECT

public:
    explicit QuitSignals(QObject* parent = nullptr);
    ~QuitSignals() override;

signals:
    void quitRequested(int signalNumber);

private:
    void drain();

    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tarvo
