/*
 * Runs the helper processes of a benchmark: an X server, a process that keeps its screen moving,
 * and measured child programs, all started through spawn(). ScreenMotion starts this same
 * executable again, and runScreenMotion() is what that process then executes. PrivateDisplay and
 * ScreenMotion each stop their process on destruction, so a motion declared after its display ends
 * before the server does.
 */
#include "ScreenMotion.h"

#include "ScreenContent.h"
#include "support/Spawn.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>

namespace tarvo::bench {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kScrollRowsPerStep = 4;
// At 1280 pixels wide a request carries 32 × 1280 × 4 = 163,840 bytes, against a limit of about
// 262,000.
constexpr int kRowsPerRequest = 32;  // keeps each PutImage below the core protocol's size limit

void stopProcess(pid_t& pid)
{
    // kill() with 0 or -1 would signal a whole group of processes. Waiting reaps the child, and
    // the -1 set at the end makes a second call do nothing.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

pid_t spawn(const std::vector<std::string>& arguments, const std::string& display, int stdoutFd, int extraFd)
{
    test::Environment environment;
    if (!display.empty())
        environment.emplace_back("DISPLAY", display);
    return test::spawnProgram(arguments, environment, stdoutFd, extraFd);
}

PrivateDisplay::PrivateDisplay(int width, int height) : width_(width), height_(height)
{
    int fds[2];
    if (::pipe(fds) != 0)
        throw std::runtime_error("pipe failed");
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // Xvfb picks a free display number and writes it to descriptor 3 once it is ready, so the read
    // below also waits for the start. The parent closes its write end so that the read returns 0
    // instead of hanging if Xvfb dies.
    server_ = spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"}, "", -1, fds[1]);
    ::close(fds[1]);
    char buffer[32] = {};
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
    ::close(fds[0]);
    if (n <= 0) {
        // A constructor that throws gets no destructor call, so the server has to be stopped here.
        stopProcess(server_);
        throw std::runtime_error("Xvfb did not start");
    }
    // atoi() drops the line break after the number: "99\n" becomes ":99".
    name_ = std::string(":").append(std::to_string(std::atoi(buffer)));
}

PrivateDisplay::~PrivateDisplay() { stopProcess(server_); }

ScreenMotion::ScreenMotion(const PrivateDisplay& display, int rate, int areaWidth, int areaHeight)
{
    process_ = spawn({"/proc/self/exe", "--motion", std::to_string(rate), std::to_string(areaWidth),
                      std::to_string(areaHeight)},
                     display.name(), -1);
    // It has drawn once when the window is up; a short wait is plenty on a local server.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

ScreenMotion::~ScreenMotion() { stopProcess(process_); }

// Returns 1 if it cannot connect and 0 once the connection breaks; otherwise it draws until it is
// killed. The rate must be above 0, as the step is computed by dividing by it.
int runScreenMotion(int rate, int areaWidth, int areaHeight)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const uint16_t width = screen->width_in_pixels;
    const uint16_t height = screen->height_in_pixels;

    const xcb_window_t window = xcb_generate_id(c);
    // The values have to follow the order of the mask bits, background first. Override-redirect
    // keeps a window manager from placing or framing the window.
    const uint32_t values[] = {screen->black_pixel, 1u};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c, window);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);

    // The page twice, one above the other, kept by the server: scrolling is one copy there.
    const xcb_pixmap_t page = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, page, window, width, static_cast<uint16_t>(2 * height));
    const ScreenContent content(width, height);
    PixelBuffer picture(width, height);
    content.render(0, picture);
    // With two copies, a full screen can be read from any offset below the height: at 720 rows,
    // offset 716 reads rows 716 to 1435.
    for (int copy = 0; copy < 2; ++copy)
        for (int y = 0; y < height; y += kRowsPerRequest) {
            const int rows = std::min(kRowsPerRequest, height - y);
            std::vector<uint8_t> strip(static_cast<std::size_t>(width) * 4 * static_cast<std::size_t>(rows));
            // Packs the rows without gaps, as the request expects, whatever the stride of the
            // picture. At 720 rows the last strip has only 16.
            for (int r = 0; r < rows; ++r)
                std::memcpy(&strip[static_cast<std::size_t>(r) * width * 4], picture.row(y + r),
                            static_cast<std::size_t>(width) * 4);
            xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, page, gc, width, static_cast<uint16_t>(rows), 0,
                          static_cast<int16_t>(copy * height + y), 0, screen->root_depth,
                          static_cast<uint32_t>(strip.size()), strip.data());
        }
    xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<int16_t>(width / 2),
                     static_cast<int16_t>(height / 2));

    const bool whole = areaWidth <= 0 || areaHeight <= 0;
    // Limits the area to the screen: 400 × 300 on 1280 × 720 starts at 440, 210, and anything
    // larger than the screen is cut to it.
    const auto moving = [&](int size, int of) { return static_cast<uint16_t>(whole ? of : std::min(size, int{of})); };
    const uint16_t areaW = moving(areaWidth, width);
    const uint16_t areaH = moving(areaHeight, height);
    const auto areaX = static_cast<int16_t>((width - areaW) / 2);
    const auto areaY = static_cast<int16_t>((height - areaH) / 2);
    // Paints the part that stands still, once; the loop redraws only the area.
    if (!whole)
        xcb_copy_area(c, page, window, gc, 0, 0, 0, 0, width, height);
    const auto step = std::chrono::nanoseconds(1'000'000'000 / rate);
    auto next = Clock::now();
    for (int n = 0;; ++n) {
        // At 720 rows, step 179 gives 716 and step 180 gives 0. The jump does not show, because
        // the second copy continues where the first ends.
        const int offset = (n * kScrollRowsPerStep) % height;
        xcb_copy_area(c, page, window, gc, areaX, static_cast<int16_t>(areaY + offset), areaX, areaY, areaW, areaH);
        // Drawn before the next step: the server never falls behind by a queue of copies.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        if (xcb_connection_has_error(c))
            return 0;
        // Counts on from the planned time, not from now, so a late step does not delay all later
        // ones.
        next += step;
        std::this_thread::sleep_until(next);
    }
}

ChildRun runChild(const std::vector<std::string>& arguments, const std::string& display, const std::string& output)
{
    const int out = output.empty() ? -1 : ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const auto began = Clock::now();
    const pid_t pid = spawn(arguments, display, out);
    if (out >= 0)
        ::close(out);
    int status = 0;
    // wait4() reports the usage of this one child, where getrusage() would add up all children
    // waited for so far.
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    ChildRun run;
    run.wallSeconds = std::chrono::duration<double>(Clock::now() - began).count();
    run.cpuSeconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // A child killed by a signal gives -1, which no normal exit status can be.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

}  // namespace tarvo::bench
