#pragma once

#include <QCoroTask>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <optional>

namespace tarvo::portal {

// The answer to one portal request. The portal sends it as a signal to the caller alone, on a
// path made from the caller's bus name and a token; it listens there from its construction,
// before the call is made, because a fast portal answers before the call returns.
class PortalRequest : public QObject {
    Q_OBJECT

public:
    struct Answer {
        uint response = 2;  // 0 granted, 1 declined by the user, 2 otherwise ended
        QVariantMap results;
    };

    PortalRequest();
    ~PortalRequest() override;

    // Goes into the call's options as "handle_token".
    const QString& token() const { return token_; }
    const std::optional<Answer>& answer() const { return answer_; }

signals:
    void answered();

private slots:
    void onResponse(uint response, const QVariantMap& results);

private:
    QString token_;
    QString path_;
    std::optional<Answer> answer_;
};

// What became of one portal call whose answer comes as the Response of a Request.
struct PortalReply {
    QDBusMessage call;                            // the call's own reply: an error when refused
    std::optional<PortalRequest::Answer> answer;  // none when refused or not answered in time
};

// Calls the portal's `method` of `interface` with `arguments` and then `options`, to which the
// request's "handle_token" is added, and waits up to `timeout` for the answer.
QCoro::Task<PortalReply> callWithRequest(const QString& interface, const QString& method, QVariantList arguments,
                                         QVariantMap options, std::chrono::milliseconds timeout);

}  // namespace tarvo::portal
