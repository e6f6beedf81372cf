#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace tarvo::x11 {

// Replies and errors from xcb are malloc'ed; each is owned from the moment it arrives.
struct FreeDeleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Waits for a reply; null when the request failed (the error is dropped).
template <typename T, typename Cookie, typename Fn>
Reply<T> reply(xcb_connection_t* c, Fn fn, Cookie cookie)
{
    xcb_generic_error_t* error = nullptr;
    Reply<T> r(fn(c, cookie, &error));
    std::free(error);
    return r;
}

// One connection to the X server with the extensions capture uses.
class XcbConnection {
public:
    // Throws a readable PlatformError when the server cannot be reached.
    static std::shared_ptr<XcbConnection> open();
    ~XcbConnection();

    XcbConnection(const XcbConnection&) = delete;
    XcbConnection& operator=(const XcbConnection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    xcb_screen_t* screen() const { return screen_; }
    xcb_window_t root() const { return screen_->root; }
    bool isBroken() const { return xcb_connection_has_error(connection_) != 0; }

    xcb_atom_t atom(const std::string& name);

    bool hasShm() const { return shm_; }
    bool hasDamage() const { return damage_; }
    bool hasXFixes() const { return xfixes_; }
    bool hasComposite() const { return composite_; }
    bool hasRandr() const { return randr_; }
    uint8_t damageEventBase() const { return damageEventBase_; }
    uint8_t xfixesEventBase() const { return xfixesEventBase_; }

private:
    XcbConnection(xcb_connection_t* connection, int screenNumber);

    xcb_connection_t* connection_;
    xcb_screen_t* screen_ = nullptr;
    std::mutex atomsMutex_;
    std::map<std::string, xcb_atom_t> atoms_;
    bool shm_ = false;
    bool damage_ = false;
    bool xfixes_ = false;
    bool composite_ = false;
    bool randr_ = false;
    uint8_t damageEventBase_ = 0;
    uint8_t xfixesEventBase_ = 0;
};

}  // namespace tarvo::x11
