/*
 * Gives a test its own Xvfb, with openbox on request, and points this process's DISPLAY at it
 * until destruction. The constructor forks the server, waits on a pipe for the display number,
 * sets DISPLAY and only then starts the window manager, which inherits it. Both kill methods reap
 * what they stop and reset its pid to -1, so repeated calls do nothing more.
 */
#include "PrivateXServer.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tarvo::testing {

namespace {

// Returns the child's pid at once, or -1 if fork fails. A failed exec shows only as exit status
// 127. The child's output is discarded, and displayFd becomes descriptor 3, the number passed to
// Xvfb's -displayfd.
pid_t spawn(const std::vector<std::string>& args, int displayFd = -1)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        if (displayFd >= 0)
            dup2(displayFd, 3);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Skips the exit handlers and stdio buffers copied from the parent, which a plain exit
        // would run and flush a second time.
        _exit(127);
    }
    return pid;
}

// openbox announces itself with _NET_SUPPORTING_WM_CHECK on the root window.
bool windowManagerIsUp(const std::string& display)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool up = false;
    if (c && !xcb_connection_has_error(c)) {
        const char name[] = "_NET_SUPPORTING_WM_CHECK";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        if (atom) {
            xcb_get_property_reply_t* p =
                xcb_get_property_reply(c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
            // A single window id is 4 bytes long; while the property is missing the length is 0.
            up = p && xcb_get_property_value_length(p) == 4;
            free(p);
            free(atom);
        }
    }
    if (c)
        xcb_disconnect(c);
    return up;
}

}  // namespace

PrivateXServer::PrivateXServer(bool withWindowManager, const std::string& screen)
{
    if (const char* d = std::getenv("DISPLAY")) {
        hadDisplay_ = true;
        previousDisplay_ = d;
    }
    int fds[2];
    if (pipe(fds) != 0)
        return;
    xvfb_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"}, fds[1]);
    // The parent's write end has to go before the read: if Xvfb exits without writing, end of file
    // arrives only once every write end is closed.
    close(fds[1]);
    char buffer[32] = {};
    const ssize_t n = read(fds[0], buffer, sizeof buffer - 1);
    close(fds[0]);
    if (n <= 0) {
        kill();
        return;
    }
    // Built by appending: GCC 12 at -O3 gives a false -Wrestrict warning on ":" + std::string
    // (its inlined insert at position 0).
    display_.assign(1, ':');
    // Reading "7\n" makes this ":7\n", which the loop below trims to ":7".
    display_.append(buffer, static_cast<std::size_t>(n));
    while (!display_.empty() && (display_.back() == '\n' || display_.back() == ' '))
        display_.pop_back();
    setenv("DISPLAY", display_.c_str(), 1);
    if (withWindowManager) {
        windowManager_ = spawn({"openbox", "--sm-disable"});
        // Sleeps for about 3 s in total (150 × 20 ms) before going on regardless.
        for (int i = 0; i < 150 && !windowManagerIsUp(display_); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // It names itself before it has taken over the screen; windows mapped in between
        // would stay unmanaged.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}

PrivateXServer::~PrivateXServer()
{
    kill();
    if (hadDisplay_)
        setenv("DISPLAY", previousDisplay_.c_str(), 1);
    else
        unsetenv("DISPLAY");
}

void PrivateXServer::kill()
{
    // The window manager goes first, while its server still exists.
    for (pid_t* pid : {&windowManager_, &xvfb_}) {
        if (*pid > 0) {
            ::kill(*pid, SIGTERM);
            waitpid(*pid, nullptr, 0);
            *pid = -1;
        }
    }
}

void PrivateXServer::killServerOnly()
{
    // SIGKILL leaves the server no chance to shut down in order. windowManager_ keeps its pid, so
    // a later kill() still reaps that process.
    if (xvfb_ > 0) {
        ::kill(xvfb_, SIGKILL);
        waitpid(xvfb_, nullptr, 0);
        xvfb_ = -1;
    }
}

}  // namespace tarvo::testing
