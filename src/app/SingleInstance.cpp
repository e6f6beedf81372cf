#include "app/SingleInstance.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace tarvo {

namespace {

// A later launch sends the request line ("show", or "show TOKEN") and waits for the answer line.
constexpr char kShowRequest[] = "show";
constexpr char kShownAnswer[] = "shown\n";
// Longer lines are no request of ours: the connection is dropped. Desktops' activation tokens
// are well under this (mutter's about 40 bytes, kwin's a UUID).
constexpr qint64 kMaxRequestBytes = 512;

// A token is printable ASCII without spaces; anything else is not sent or taken.
bool plausibleToken(const QByteArray& token)
{
    return !token.isEmpty() && token.size() < kMaxRequestBytes - 8
        && std::all_of(token.begin(), token.end(), [](char c) { return c > ' ' && c < 127; });
}
constexpr auto kRetryInterval = std::chrono::milliseconds(100);  // while the first one starts up

QString fileName(const char* suffix)
{
    return QStringLiteral("tarvo-capture-%1.%2").arg(::getuid()).arg(QString::fromLatin1(suffix));
}

}  // namespace

QString SingleInstance::defaultFolder()
{
    // XDG_RUNTIME_DIR: private to the user and cleared at logout; Qt makes a private one in
    // the temporary folder when the session has none.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent),
      socketPath_(QDir(folder).filePath(fileName("socket"))),
      lockPath_(QDir(folder).filePath(fileName("lock"))),
      lock_(lockPath_)
{
    // The lock lasts as long as its process, however long it runs: only an owner that is
    // gone makes it stale.
    lock_.setStaleLockTime(0);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::serve);
}

SingleInstance::~SingleInstance()
{
    server_.close();
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds patience, const QString& activationToken)
{
    const QDeadlineTimer deadline(patience);
    while (true) {
        if (lock_.tryLock(0)) {
            listen();
            return Claim::first;
        }
        if (lock_.error() != QLockFile::LockFailedError) {
            std::fprintf(stderr, "tarvo-capture: 无法创建 %s，将不检查是否已在运行。\n", qPrintable(lockPath_));
            return Claim::first;
        }
        // Held by a running instance, which may still be starting up and not yet listening.
        if (askToShow(std::chrono::milliseconds(deadline.remainingTime()), activationToken))
            return Claim::handedOver;
        if (deadline.hasExpired())
            return Claim::noAnswer;
        QThread::msleep(static_cast<unsigned long>(kRetryInterval.count()));
    }
}

bool SingleInstance::listen()
{
    // We hold the lock, so a socket file here was left by an instance that died.
    QLocalServer::removeServer(socketPath_);
    if (server_.listen(socketPath_))
        return true;
    std::fprintf(stderr, "tarvo-capture: 无法监听 %s：%s\n", qPrintable(socketPath_),
                 qPrintable(server_.errorString()));
    return false;
}

bool SingleInstance::askToShow(std::chrono::milliseconds patience, const QString& activationToken) const
{
    QByteArray request(kShowRequest);
    if (const QByteArray token = activationToken.toUtf8(); plausibleToken(token))
        request += ' ' + token;
    request += '\n';
    const QDeadlineTimer deadline(std::max(patience, std::chrono::milliseconds(500)));
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime())))
        return false;
    socket.write(request);
    if (!socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime())))
        return false;
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime())))
            return false;
    }
    return socket.readLine(kMaxRequestBytes) == kShownAnswer;
}

void SingleInstance::serve()
{
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequestBytes) {
                    socket->abort();
                    socket->deleteLater();
                }
                return;
            }
            QByteArray request = socket->readLine(kMaxRequestBytes + 1);
            if (!request.endsWith('\n')) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            request.chop(1);
            const qsizetype space = request.indexOf(' ');
            const QByteArray token = space < 0 ? QByteArray() : request.mid(space + 1);
            const QByteArray word = space < 0 ? request : request.left(space);
            if (word != kShowRequest || (space >= 0 && !plausibleToken(token))) {
                socket->abort();
                socket->deleteLater();
                return;
            }
            emit reopenRequested(QString::fromLatin1(token));
            socket->write(kShownAnswer);
            socket->disconnectFromServer();
        });
    }
}

}  // namespace tarvo
