#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace tarvo::portal {

// A started ScreenCast session of the portal: closed when this goes, and it tells when the
// desktop closes it first (the user ended the sharing, the portal went away).
class PortalSession : public QObject {
    Q_OBJECT

public:
    explicit PortalSession(QString handle);
    ~PortalSession() override;

    const QString& handle() const { return handle_; }
    // Called once on the main thread when the desktop closed the session.
    void setOnClosed(std::function<void()> onClosed) { onClosed_ = std::move(onClosed); }
    // A descriptor of the PipeWire remote that carries the session's streams, owned by the
    // caller. Throws PlatformError.
    int openPipeWireRemote() const;

private slots:
    void onClosed(const QVariantMap& details);

private:
    QString handle_;
    bool closed_ = false;
    std::function<void()> onClosed_;
};

}  // namespace tarvo::portal
