/*
 * Turns one command-line verb into a D-Bus call to the recorder already running, and the answer
 * into an exit status. control() checks the arguments, opens a named session-bus connection and
 * hands it to act(), which first makes sure the service name has an owner. There status reads the
 * properties, while the other verbs become method calls without arguments. With --follow, status
 * then stays in the Qt event loop and prints state changes until the service goes away. States go
 * to standard output, reasons for failure to standard error.
 */
#include "app/ControlClient.h"

#include "app/RemoteControl.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QtGlobal>
#include <QVariantMap>

#include <iostream>
#include <optional>
#include <set>

namespace tarvo::cli {

namespace {

// Also the status when nothing is running, when a call times out, and when the recorder goes away
// during --follow.
constexpr int kRefused = 1;
constexpr int kWrongUsage = 2;
// A running recorder answers at once; one that is stuck is as good as none.
constexpr int kCallTimeoutMs = 10000;

// The words double as D-Bus method names: act() only raises the first letter, so each has to start
// with a lowercase letter and match a scriptable slot of ControlService.
const std::set<std::string> kActions{"start", "stop", "cancel", "pause", "resume", "toggle"};

// Blocks until the reply or the timeout. A failure comes back as an error message rather than an
// exception, so callers must look at the reply's type.
QDBusMessage call(QDBusConnection& bus, const QString& interface, const QString& method, const QVariantList& args = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(remote::kServiceName),
                                                          QString::fromLatin1(remote::kObjectPath), interface, method);
    message.setArguments(args);
    return bus.call(message, QDBus::Block, kCallTimeoutMs);
}

// The reason a call was not carried out, for the user: a refusal says its own.
std::string failure(const QDBusMessage& reply)
{
    if (reply.errorName() == QLatin1String(remote::kRefusedError))
        return reply.errorMessage().toStdString();
    // Nobody owns the name. This can still happen after the check in act(), when the recorder
    // quits between the two.
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") ||
        reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
        return remote::kNothingRunning;
    // Other errors, a timeout for instance, keep the bus's own text in brackets after the general
    // message.
    return std::string(remote::kNothingRunning) + "（" + reply.errorMessage().toStdString() + "）";
}

// A property missing from the map ends as an empty string or 0, not as an error.
remote::State stateFrom(const QVariantMap& properties)
{
    return {properties.value("Phase").toString().toStdString(), properties.value("Seconds").toLongLong(),
            properties.value("File").toString().toStdString(), properties.value("LastSaved").toString().toStdString()};
}

// Prints each state once, in the chosen form.
class StatusPrinter : public QObject {
    Q_OBJECT

public:
    explicit StatusPrinter(bool json) : json_(json) {}

    void print(const remote::State& state)
    {
        const std::string line = json_ ? remote::statusJson(state) : remote::statusLine(state);
        // The printed form is compared, not the state, so two states that read the same give one
        // line.
        if (line == last_)
            return;
        last_ = line;
        // std::endl flushes, so a script reading through a pipe sees each state at once.
        std::cout << line << std::endl;
    }

public slots:
    // Connected by name through SLOT() in status(), which is resolved at run time: a changed
    // parameter list has to be changed there too, or the connection fails without a compile error.
    void stateChanged(const QString& phase, qlonglong seconds, const QString& file, const QString& lastSaved)
    {
        print({phase.toStdString(), seconds, file.toStdString(), lastSaved.toStdString()});
    }

private:
    bool json_;
    std::string last_;
};

int status(QDBusConnection& bus, bool json, bool follow)
{
    StatusPrinter printer(json);
    const QString service = QString::fromLatin1(remote::kServiceName);
    std::optional<QDBusServiceWatcher> watcher;
    if (follow) {
        // Listening first: a change between the first reading and the subscription is not lost.
        bus.connect(service, QString::fromLatin1(remote::kObjectPath), QString::fromLatin1(remote::kInterface),
                    QStringLiteral("StateChanged"), &printer, SLOT(stateChanged(QString, qlonglong, QString, QString)));
        // Only a name left without an owner counts as unregistered; a window application taking it
        // over from a `record` run does not end the following. The exit code given in the handler
        // becomes the return value of exec() below.
        watcher.emplace(service, bus, QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(&*watcher, &QDBusServiceWatcher::serviceUnregistered, [] {
            std::cerr << remote::kNothingRunning << std::endl;
            QCoreApplication::exit(kRefused);
        });
    }
    const QDBusMessage reply = call(bus, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"),
                                    {QString::fromLatin1(remote::kInterface)});
    // The check for an empty list protects constFirst() below, which needs at least one argument.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
        std::cerr << failure(reply) << std::endl;
        return kRefused;
    }
    // The first reading goes through the same printer, so a signal that repeats it prints nothing.
    printer.print(stateFrom(qdbus_cast<QVariantMap>(reply.arguments().constFirst())));
    if (!follow)
        return 0;
    // Until interrupted, or until the recorder goes away.
    return QCoreApplication::exec();
}

int act(QDBusConnection& bus, const std::string& verb, bool json, bool follow);

}  // namespace

// control() does not check the verb itself; a word refused here would reach the bus as a method
// name.
bool isControlVerb(const std::string& word)
{
    return kActions.contains(word) || word == "status";
}

int control(const std::string& verb, const std::vector<std::string>& args, const char* usage)
{
    bool json = false;
    bool follow = false;
    for (const std::string& arg : args) {
        // Options belong to status alone. `stop --json` is refused with the usage and status 2
        // before the bus is touched.
        if (verb == "status" && arg == "--json") {
            json = true;
        } else if (verb == "status" && arg == "--follow") {
            follow = true;
        } else {
            std::cerr << verb << " 不接受参数：" << arg << "\n\n" << usage;
            return kWrongUsage;
        }
    }
    // A script reads standard error for the one reason. Qt's D-Bus thread, torn down at exit
    // after an error reply, may warn about its own types; that is no news for the user.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
        if (type == QtCriticalMsg || type == QtFatalMsg)
            std::cerr << message.toStdString() << std::endl;
    });
    // A connection of its own, closed before the process ends.
    const QString connectionName = QStringLiteral("tarvo-capture-control");
    QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
    const int status = act(bus, verb, json, follow);
    QDBusConnection::disconnectFromBus(connectionName);
    return status;
}

namespace {

int act(QDBusConnection& bus, const std::string& verb, bool json, bool follow)
{
    // The order matters: the connection and its interface are tested before the interface is used.
    // A failed query yields false and so counts as nothing running.
    if (!bus.isConnected() || !bus.interface() ||
        !bus.interface()->isServiceRegistered(QString::fromLatin1(remote::kServiceName)).value()) {
        std::cerr << remote::kNothingRunning << std::endl;
        return kRefused;
    }
    if (verb == "status")
        return status(bus, json, follow);
    std::string method = verb;
    // "stop" becomes "Stop", since 's' - 'a' + 'A' is 'S'. This holds only for a verb that starts
    // with a lowercase ASCII letter.
    method[0] = static_cast<char>(method[0] - 'a' + 'A');
    const QDBusMessage reply = call(bus, QString::fromLatin1(remote::kInterface), QString::fromStdString(method));
    // ControlService answers a refusal with an error message, so anything but a plain reply means
    // the command was not carried out.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        std::cerr << failure(reply) << std::endl;
        return kRefused;
    }
    return 0;
}

}  // namespace

}  // namespace tarvo::cli

#include "ControlClient.moc"
