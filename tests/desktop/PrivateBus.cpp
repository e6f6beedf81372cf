/*
 * Launches a throwaway dbus-daemon for tests and puts scripted services on it. PrivateBus::start()
 * writes a temporary configuration, spawns the daemon and reads its address back through a pipe;
 * the address then goes to PublishedService, which runs a thread with its own bus connection.
 * Calls arriving there pass through a ServiceObject to the FakeService with the matching
 * interface, which answers and records them. The test thread reads those records at the same time,
 * so a mutex guards the calls and the remembered connection.
 */
#include "desktop/PrivateBus.h"

#include <QDBusVirtualObject>
#include <QUuid>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvo {

namespace {

// A session bus that activates nothing: with the standard service folders, a call to a name no
// test owns would start whatever the machine has installed for it (a desktop's notification
// server, its portal), and a test of "no server" would meet a real one.
constexpr char kConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_incoming_unix_fds">250000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_outgoing_unix_fds">250000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="auth_timeout">240000</limit>
  <limit name="pending_fd_timeout">150000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
</busconfig>
)";

// The configuration in a file of its own; empty when it cannot be written.
std::string writeConfig()
{
    // mkstemp fills in the X's in place, so this has to be a writable array.
    char path[] = "/tmp/tarvo-test-bus.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return {};
    // The - 1 keeps the literal's terminating NUL out of the file. A short write counts as
    // failure, so no truncated configuration is ever used.
    const bool written = ::write(fd, kConfig, sizeof kConfig - 1) == static_cast<ssize_t>(sizeof kConfig - 1);
    ::close(fd);
    if (!written) {
        ::unlink(path);
        return {};
    }
    return path;
}

}  // namespace

std::unique_ptr<PrivateBus> PrivateBus::start()
{
    const std::string config = writeConfig();
    if (config.empty())
        return nullptr;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ::unlink(config.c_str());
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicate on stdout does not inherit O_CLOEXEC, so the daemon keeps that one while both
    // original pipe ends close at its exec.
    posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
    char program[] = "dbus-daemon";
    std::string configOption = "--config-file=" + config;
    char noFork[] = "--nofork";
    char printAddress[] = "--print-address=1";
    char* argv[] = {program, configOption.data(), noFork, printAddress, nullptr};
    pid_t pid = 0;
    // Gives 0 or an error number instead of setting errno, so the result is kept and tested below
    // after the common cleanup.
    const int spawned = ::posix_spawnp(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);

    // The daemon prints its address once it accepts connections.
    std::string address;
    char c = 0;
    // Ends at the newline, or at end of file if the daemon exits first. That end of file can only
    // come because the parent's own write end is closed by now.
    while (spawned == 0 && ::read(ends[0], &c, 1) == 1 && c != '\n')
        address.push_back(c);
    ::close(ends[0]);
    ::unlink(config.c_str());  // read at its start
    // Has to come before any kill: without a child, pid names no process to signal.
    if (spawned != 0)
        return nullptr;
    // The daemon was spawned but gave no address; it is stopped and reaped here because no
    // PrivateBus will exist to do it.
    if (address.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        return nullptr;
    }
    return std::unique_ptr<PrivateBus>(new PrivateBus(pid, std::move(address)));
}

PrivateBus::~PrivateBus()
{
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

bool FakeService::handle(const QDBusMessage& message, const QDBusConnection& connection)
{
    if (message.interface() != interface_)
        return false;
    {
        // Stored before the answer runs, so that the answer itself can already use emitSignal().
        std::lock_guard lock(mutex_);
        connection_ = connection;
    }
    // Runs without the lock: emitSignal() takes the same non-recursive mutex, and an answer
    // calling it would deadlock.
    const QDBusMessage reply = answer_(message);
    {
        std::lock_guard lock(mutex_);
        // Recorded before the reply is sent, so a caller that has its reply is sure to find the
        // call in calls().
        calls_.push_back({message.member(), message.arguments()});
    }
    arrived_.notify_all();
    connection.send(reply);
    return true;
}

std::vector<FakeService::Call> FakeService::calls() const
{
    std::lock_guard lock(mutex_);
    return calls_;
}

bool FakeService::emitSignal(const QDBusMessage& signal) const
{
    std::optional<QDBusConnection> connection;
    {
        std::lock_guard lock(mutex_);
        // Copied under the lock and used outside it, so sending does not hold up the service
        // thread.
        connection = connection_;
    }
    return connection && connection->send(signal);
}

std::vector<FakeService::Call> FakeService::waitForCalls(std::size_t count) const
{
    std::unique_lock lock(mutex_);
    // Generous: only a broken bus takes this long, and then the test fails with what came.
    arrived_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= count; });
    // May hold more than count calls, or fewer after a timeout; callers check the size.
    return calls_;
}

namespace {

// QtDBus delivers calls to an object on the thread the object lives on.
class ServiceObject : public QDBusVirtualObject {
public:
    explicit ServiceObject(std::vector<FakeService*> services) : services_(std::move(services)) {}
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // The first match wins: of two services with the same interface, the second would never
        // see a call.
        for (FakeService* service : services_) {
            if (service->handle(message, connection))
                return true;
        }
        return false;
    }

private:
    // Not owned: each service has to outlive the PublishedService it was given to.
    std::vector<FakeService*> services_;
};

class ServiceThread : public QThread {
public:
    ServiceThread(QString busAddress, QString name, QString path, std::vector<FakeService*> services)
        : busAddress_(std::move(busAddress)), name_(std::move(name)), path_(std::move(path)), services_(std::move(services))
    {
    }

    // Can be called once only, since a promise hands out a single future.
    std::future<bool> ready() { return ready_.get_future(); }

protected:
    void run() override
    {
        // QtDBus keeps connections by name across the process; a unique one stops two services
        // from sharing a connection.
        const QString connectionName = QUuid::createUuid().toString();
        {
            // Created inside run() so that it lives on this thread; as a member of ServiceThread
            // it would belong to the creating thread.
            ServiceObject object(services_);
            QDBusConnection connection = QDBusConnection::connectToBus(busAddress_, connectionName);
            // The object is registered before the name, so whoever sees the name appear can
            // already reach the object. The first failing step skips the rest and reports false,
            // yet the thread still waits in exec() until quit().
            ready_.set_value(connection.isConnected() && connection.registerVirtualObject(path_, &object) &&
                             connection.registerService(name_));
            exec();
            connection.unregisterService(name_);
            connection.unregisterObject(path_);
        }
        // Comes after the inner scope, when the object and the local connection handle are gone.
        QDBusConnection::disconnectFromBus(connectionName);
    }

private:
    QString busAddress_;
    QString name_;
    QString path_;
    std::vector<FakeService*> services_;
    std::promise<bool> ready_;
};

}  // namespace

PublishedService::PublishedService(const QString& busAddress, const QString& name, const QString& path,
                                   FakeService& service)
    : PublishedService(busAddress, name, path, std::vector<FakeService*>{&service})
{
}

PublishedService::PublishedService(const QString& busAddress, const QString& name, const QString& path,
                                   std::vector<FakeService*> services)
{
    auto thread = std::make_unique<ServiceThread>(busAddress, name, path, std::move(services));
    // Taken while the pointer still has its ServiceThread type; thread_ only knows QThread.
    auto ready = thread->ready();
    thread->start();
    thread_ = std::move(thread);
    // Blocks until run() has tried to register, so published() is final once the constructor
    // returns.
    published_ = ready.get();
}

PublishedService::~PublishedService()
{
    thread_->quit();
    // run() withdraws the name and the object after its event loop ends; a QThread must not be
    // destroyed while still running.
    thread_->wait();
}

}  // namespace tarvo
