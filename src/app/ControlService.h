#pragma once

#include "app/RemoteControl.h"

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

namespace tarvo {

// The running recorder on the session bus, for the command-line verbs and for scripts:
// remote::kServiceName at remote::kObjectPath. Methods Start, Stop, Pause, Resume and Toggle
// (a refusal is a remote::kRefusedError with the reason), properties Phase, Seconds, File and
// LastSaved, and StateChanged with all four whenever one of them changes. Only the user's own
// session bus reaches it.
class ControlService : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "io.github.TarvoCapture.Recorder")
    Q_PROPERTY(QString Phase READ phase)
    Q_PROPERTY(qlonglong Seconds READ seconds)
    Q_PROPERTY(QString File READ file)
    Q_PROPERTY(QString LastSaved READ lastSaved)

public:
    // The window application takes the name from a `record` run; a `record` run gives it up
    // to the window application and leaves it to one already running.
    enum class Claim { takeOver, yield };

    ControlService(Recorder& recorder, remote::Actions actions, Claim claim,
                   QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);
    ~ControlService() override;

    // Whether this process answers under the well-known name now.
    bool offered() const;

    QString phase() const { return QString::fromStdString(state_.phase); }
    qlonglong seconds() const { return state_.seconds; }
    QString file() const { return QString::fromStdString(state_.file); }
    QString lastSaved() const { return QString::fromStdString(state_.lastSaved); }

public slots:
    Q_SCRIPTABLE void Start() { perform(remote::Command::start); }
    Q_SCRIPTABLE void Stop() { perform(remote::Command::stop); }
    Q_SCRIPTABLE void Cancel() { perform(remote::Command::cancel); }
    Q_SCRIPTABLE void Pause() { perform(remote::Command::pause); }
    Q_SCRIPTABLE void Resume() { perform(remote::Command::resume); }
    Q_SCRIPTABLE void Toggle() { perform(remote::Command::toggle); }

signals:
    Q_SCRIPTABLE void StateChanged(const QString& phase, qlonglong seconds, const QString& file,
                                   const QString& lastSaved);

private:
    void perform(remote::Command command);
    void refresh();

    Recorder& recorder_;
    remote::Actions actions_;
    QDBusConnection bus_;
    remote::State state_;
    bool registered_ = false;
};

}  // namespace tarvo
