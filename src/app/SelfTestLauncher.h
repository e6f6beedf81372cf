#pragma once

#include <QCoroTask>

#include <span>

namespace tarvo {

// The "--self-test" switch: runs the encoder self-test on the main thread's event loop and
// ends the application with its verdict.
class SelfTestLauncher {
public:
    // True when one whole argument after the program name is exactly "--self-test".
    static bool isRequested(std::span<char* const> arguments);

    // Starts the self-test and returns at once. On success the application's event loop ends
    // with status 0; on failure "SELF TEST FAILED: " and the error's description go to
    // standard error in one write and the loop ends with status 1.
    void start();

private:
    QCoro::Task<> task_;
};

}  // namespace tarvo
