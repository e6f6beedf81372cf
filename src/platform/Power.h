#pragma once

#include <memory>
#include <string>

namespace tarvo {

// Held while a recording runs; the system may idle-sleep again once it is destroyed.
class PowerAssertion {
public:
    virtual ~PowerAssertion() = default;
};

class Power {
public:
    virtual ~Power() = default;
    // Asks the system not to idle-sleep, under a name people can read. Null when no service
    // grants it; recording goes on without one.
    virtual std::unique_ptr<PowerAssertion> preventIdleSleep(const std::string& name) = 0;
};

}  // namespace tarvo
