/*
 * Turns a portal method, whose result arrives later as a Response signal, into one awaitable call.
 * A request object subscribes under a token, the call carries that token in its options, and the
 * coroutine returns both the method's reply and the signal's answer.
 */
#include "platform/portal/PortalRequest.h"

#include "platform/portal/PortalNames.h"

#include <QCoroDBusPendingCall>
#include <QCoroSignal>
#include <QDBusConnection>
#include <QDBusPendingCall>

#include <atomic>

namespace tarvo::portal {

namespace {

QString nextToken()
{
    // Starts at tarvo1; the atomic increment keeps tokens distinct within the process, so two open
    // requests never share a path.
    static std::atomic<unsigned> counter{0};
    return QStringLiteral("tarvo%1").arg(++counter);
}

}  // namespace

PortalRequest::PortalRequest() : token_(nextToken())
{
    // /org/freedesktop/portal/desktop/request/SENDER/TOKEN, SENDER the unique name without
    // its ':' and with '_' for '.'.
    QString sender = QDBusConnection::sessionBus().baseService().mid(1);
    // For example, the unique name :1.42 with token tarvo7 gives the path ending in
    // request/1_42/tarvo7.
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    path_ = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token_);
    QDBusConnection::sessionBus().connect(kPortalService, path_, kRequestInterface, QStringLiteral("Response"), this,
                                          SLOT(onResponse(uint, QVariantMap)));
}

PortalRequest::~PortalRequest()
{
    QDBusConnection::sessionBus().disconnect(kPortalService, path_, kRequestInterface, QStringLiteral("Response"),
                                             this, SLOT(onResponse(uint, QVariantMap)));
}

void PortalRequest::onResponse(uint response, const QVariantMap& results)
{
    // The first Response wins; a repeated one neither replaces the stored answer nor emits again.
    if (answer_)
        return;
    answer_ = Answer{response, results};
    emit answered();
}

QCoro::Task<PortalReply> callWithRequest(const QString& interface, const QString& method, QVariantList arguments,
                                         QVariantMap options, std::chrono::milliseconds timeout)
{
    // Lives in the coroutine's frame, so the subscription lasts until this call has finished.
    PortalRequest request;
    options.insert(QStringLiteral("handle_token"), request.token());
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, interface, method);
    arguments.append(options);
    call.setArguments(arguments);
    PortalReply reply;
    reply.call = co_await QDBusConnection::sessionBus().asyncCall(call);
    if (reply.call.type() == QDBusMessage::ErrorMessage)
        co_return reply;
    // The Response may have been handled while the method reply was awaited; waiting for the
    // signal then would last the whole timeout. After a timeout the answer stays empty.
    if (!request.answer())
        co_await qCoro(&request, &PortalRequest::answered, timeout);
    reply.answer = request.answer();
    co_return reply;
}

}  // namespace tarvo::portal
