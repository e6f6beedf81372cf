#pragma once

#include "platform/GlobalShortcuts.h"

#include <QDBusMessage>
#include <QObject>
#include <QString>

#include <memory>
#include <vector>

namespace tarvo::portal {

class PortalSession;

// Global shortcuts through the desktop's GlobalShortcuts portal: one session, its shortcuts
// bound once with the keys as preferred triggers (the desktop may ask the user in a dialog of
// its own, and may give other keys), and each Activated signal of that session handed on.
// Where the portal has no such interface nothing is asked and nothing is said: the user binds
// the command-line verbs to keys in the desktop's own settings instead.
class PortalGlobalShortcuts : public QObject, public GlobalShortcuts {
    Q_OBJECT

public:
    PortalGlobalShortcuts(std::vector<GlobalShortcut> shortcuts, Handlers handlers);
    ~PortalGlobalShortcuts() override;

    // "CTRL+SHIFT+s", as the portal takes a preferred trigger.
    static QString preferredTrigger(const GlobalShortcut& shortcut);

private slots:
    void onActivated(const QDBusMessage& signal);

private:
    Handlers handlers_;
    std::unique_ptr<PortalSession> session_;
};

}  // namespace tarvo::portal
