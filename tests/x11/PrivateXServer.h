#pragma once

#include <string>
#include <sys/types.h>

namespace tarvo::testing {

// An Xvfb of the test's own (and optionally openbox on it), so a test can list windows under a
// window manager or kill the server without touching the display other tests use. DISPLAY
// points at it while it lives.
class PrivateXServer {
public:
    explicit PrivateXServer(bool withWindowManager = false, const std::string& screen = "640x480x24");
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    bool isRunning() const { return xvfb_ > 0; }
    const std::string& display() const { return display_; }
    void kill();
    // Only the X server, as when it crashes: its clients, the window manager among them, lose
    // it at once.
    void killServerOnly();

private:
    pid_t xvfb_ = -1;
    pid_t windowManager_ = -1;
    std::string display_;
    std::string previousDisplay_;
    bool hadDisplay_ = false;
};

}  // namespace tarvo::testing
