/*
 * Offers the Recorder on the session bus and answers property reads from its own copy of the
 * state. The constructor takes the first copy, exports the object and then asks for the service
 * name. refresh() renews the copy when the recorder changes and emits StateChanged, while the
 * command slots go through perform(), which turns a refusal into an error reply.
 */
#include "app/ControlService.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>

namespace tarvo {

ControlService::ControlService(Recorder& recorder, remote::Actions actions, Claim claim, QDBusConnection bus,
                               QObject* parent)
    : QObject(parent), recorder_(recorder), actions_(std::move(actions)), bus_(std::move(bus)),
      state_(remote::stateOf(recorder))
{
    connect(&recorder_, &Recorder::changed, this, &ControlService::refresh);
    // No session bus (a bare terminal, a service account): nothing is offered, all else works.
    if (!bus_.isConnected() || !bus_.interface())
        return;
    // Exported before the name is requested, so a client that finds the name also finds the
    // object.
    registered_ = bus_.registerObject(QString::fromLatin1(remote::kObjectPath), this,
                                      QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportScriptableSignals |
                                          QDBusConnection::ExportAllProperties);
    if (!registered_)
        return;
    const bool takeOver = claim == Claim::takeOver;
    // takeOver replaces an owner that allows it and then keeps the name; yield does not wait
    // behind an owner, but lets a later takeOver have it. The outcome is not stored, because
    // offered() asks the bus.
    bus_.interface()->registerService(QString::fromLatin1(remote::kServiceName),
                                      takeOver ? QDBusConnectionInterface::ReplaceExistingService
                                               : QDBusConnectionInterface::DontQueueService,
                                      takeOver ? QDBusConnectionInterface::DontAllowReplacement
                                               : QDBusConnectionInterface::AllowReplacement);
}

ControlService::~ControlService()
{
    if (!registered_)
        return;
    // Another process may have taken the name since, so it is given up only while it is still
    // ours.
    if (offered())
        bus_.interface()->unregisterService(QString::fromLatin1(remote::kServiceName));
    bus_.unregisterObject(QString::fromLatin1(remote::kObjectPath));
}

// Asked afresh each time, as ownership can move after construction. The owner is compared with
// this connection's unique name.
bool ControlService::offered() const
{
    if (!registered_)
        return false;
    const auto owner = bus_.interface()->serviceOwner(QString::fromLatin1(remote::kServiceName));
    return owner.isValid() && owner.value() == bus_.baseService();
}

// sendErrorReply() needs the D-Bus call being handled, so the slots are meant to be reached from
// the bus.
void ControlService::perform(remote::Command command)
{
    if (const auto refusal = remote::perform(command, recorder_.session(), actions_))
        sendErrorReply(QString::fromLatin1(remote::kRefusedError), QString::fromStdString(*refusal));
}

void ControlService::refresh()
{
    // The recorder reports every field it sets, several times a second while recording; a
    // listener hears only what it can see change.
    remote::State now = remote::stateOf(recorder_);
    if (now == state_)
        return;
    // Stored before the signal, whose arguments are read back from state_.
    state_ = std::move(now);
    emit StateChanged(phase(), seconds(), file(), lastSaved());
}

}  // namespace tarvo
