#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QThread>
#include <QVariantList>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace tarvo {

// A dbus-daemon of our own, stopped with this object.
class PrivateBus {
public:
    // Null when dbus-daemon cannot be started.
    static std::unique_ptr<PrivateBus> start();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    PrivateBus(pid_t pid, std::string address) : pid_(pid), address_(std::move(address)) {}

    pid_t pid_;
    std::string address_;
};

// Records the calls of one D-Bus interface and answers each with `answer`. Thread-safe: the
// calls arrive on the service's own thread.
class FakeService {
public:
    struct Call {
        QString member;
        QVariantList arguments;
    };
    using Answer = std::function<QDBusMessage(const QDBusMessage& call)>;

    FakeService(QString interface, Answer answer) : interface_(std::move(interface)), answer_(std::move(answer)) {}

    // False for calls of other interfaces.
    bool handle(const QDBusMessage& message, const QDBusConnection& connection);

    std::vector<Call> calls() const;
    // Calls that were sent without waiting for an answer arrive a little later.
    std::vector<Call> waitForCalls(std::size_t count) const;
    // Sends a signal from the service's connection, as the service itself: once it has had a
    // call (an answer may send one before it returns). False before that.
    bool emitSignal(const QDBusMessage& signal) const;

private:
    QString interface_;
    Answer answer_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Call> calls_;
    std::optional<QDBusConnection> connection_;
};

// `service` at `path` under its well-known name, on its own connection and thread, so that it
// answers while the test thread is blocked in a call. Withdrawn by the destructor.
class PublishedService {
public:
    PublishedService(const QString& busAddress, const QString& name, const QString& path, FakeService& service);
    // Several interfaces on one object, each call to the service of its interface.
    PublishedService(const QString& busAddress, const QString& name, const QString& path,
                     std::vector<FakeService*> services);
    ~PublishedService();
    PublishedService(const PublishedService&) = delete;
    PublishedService& operator=(const PublishedService&) = delete;

    bool published() const { return published_; }

private:
    std::unique_ptr<QThread> thread_;
    bool published_ = false;
};

}  // namespace tarvo
