#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace tarvo {

// One running application per user. The first launch holds a lock file and listens on a
// local socket beside it; a later launch asks it over the socket to bring its window forward,
// passing on the activation token its launcher gave it (Wayland's XDG_ACTIVATION_TOKEN), and
// ends.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        first,       // this process is the running instance (or runs alone: see claim())
        handedOver,  // the running instance was asked to show its window; end this process
        noAnswer,    // another instance holds the lock but does not answer
    };

    // The lock and the socket in `folder` (the user's runtime folder by default), named
    // with the user's id.
    explicit SingleInstance(QString folder = defaultFolder(), QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock and listens, or hands over to the instance that holds it. A socket left
    // by a process that died is removed first. When the lock cannot be made at all (a folder
    // that cannot be written), the application runs anyway without the hand-over.
    // `activationToken` goes with the request to show the window.
    Claim claim(std::chrono::milliseconds patience = std::chrono::seconds(5), const QString& activationToken = {});

    QString socketPath() const { return socketPath_; }
    QString lockPath() const { return lockPath_; }

    static QString defaultFolder();

signals:
    // A later launch asked for the main window, with its launcher's token (empty without one).
    void reopenRequested(const QString& activationToken);

private:
    bool listen();
    bool askToShow(std::chrono::milliseconds patience, const QString& activationToken) const;
    void serve();

    QString socketPath_;
    QString lockPath_;
    QLockFile lock_;
    QLocalServer server_;
};

}  // namespace tarvo
