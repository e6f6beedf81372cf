#pragma once

#include "platform/Power.h"

#include <QDBusConnection>

namespace tarvo {

// Holds off idle sleep through logind's inhibitor lock on the system bus, else through the
// desktop's screen saver service on the session bus; null when neither grants one.
class DBusPower : public Power {
public:
    DBusPower();  // the system and session buses of this login
    DBusPower(QDBusConnection systemBus, QDBusConnection sessionBus);

    std::unique_ptr<PowerAssertion> preventIdleSleep(const std::string& name) override;

private:
    QDBusConnection systemBus_;
    QDBusConnection sessionBus_;
};

}  // namespace tarvo
