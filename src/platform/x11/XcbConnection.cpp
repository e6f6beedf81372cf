/*
 * Opens the connection to the X server, picks its screen and records which extensions the other
 * X11 classes may use. open() deals with a failed connection before the constructor runs; the
 * constructor then asks for each extension's version once, so later checks need no round trip.
 * Atoms are looked up on demand and cached under a mutex of their own.
 */
#include "platform/x11/XcbConnection.h"

#include "platform/Error.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <csignal>
#include <cstdlib>
#include <mutex>

namespace tarvo::x11 {

namespace {

// The reply belongs to xcb's own cache and must not be freed, unlike the replies read through
// reply().
const xcb_query_extension_reply_t* extension(xcb_connection_t* c, xcb_extension_t* ext)
{
    const auto* data = xcb_get_extension_data(c, ext);
    return data && data->present ? data : nullptr;
}

}  // namespace

std::shared_ptr<XcbConnection> XcbConnection::open()
{
    // xcb writes to its socket without MSG_NOSIGNAL: a request sent after the server has gone
    // would kill the process with SIGPIPE in the middle of a recording. Ignored, the write
    // fails and the connection reports itself broken, so the recording ends and is saved.
    static std::once_flag ignoreBrokenPipes;
    std::call_once(ignoreBrokenPipes, [] { std::signal(SIGPIPE, SIG_IGN); });
    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    // xcb_connect reports failure through a connection object in an error state, and that object
    // still has to be released with xcb_disconnect.
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection)
            xcb_disconnect(connection);
        const char* display = std::getenv("DISPLAY");
        throw PlatformError(std::string("无法连接图形桌面（X 服务器")
                            + (display && *display ? std::string(" ") + display : std::string("，未设置 DISPLAY"))
                            + "）",
                            FailureCause::noDisplay);
    }
    return std::shared_ptr<XcbConnection>(new XcbConnection(connection, screenNumber));
}

XcbConnection::XcbConnection(xcb_connection_t* connection, int screenNumber)
    : connection_(connection)
{
    auto it = xcb_setup_roots_iterator(xcb_get_setup(connection_));
    // Steps to the screen that the display name selected: ":0.1" gives screenNumber 1 and so one
    // step, ":0" gives none.
    for (int i = 0; it.rem && i < screenNumber; ++i)
        xcb_screen_next(&it);
    screen_ = it.data;
    if (!screen_) {
        // The destructor does not run when the constructor throws, so the connection is closed
        // here.
        xcb_disconnect(connection_);
        throw PlatformError("X 服务器没有可用的屏幕");
    }

    shm_ = extension(connection_, &xcb_shm_id) != nullptr;
    // The version request is more than a question: DAMAGE and XFixes expect a client to state its
    // version before it uses them. Without a reply the extension counts as absent.
    if (const auto* damage = extension(connection_, &xcb_damage_id)) {
        // The server assigns event numbers when it loads extensions, so ScreenDamage::isNotify()
        // adds XCB_DAMAGE_NOTIFY to this base to recognise its events.
        damageEventBase_ = damage->first_event;
        auto version = reply<xcb_damage_query_version_reply_t>(
            connection_, xcb_damage_query_version_reply, xcb_damage_query_version(connection_, 1, 1));
        damage_ = version != nullptr;
    }
    if (const auto* xfixes = extension(connection_, &xcb_xfixes_id)) {
        xfixesEventBase_ = xfixes->first_event;
        auto version = reply<xcb_xfixes_query_version_reply_t>(
            connection_, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(connection_, 4, 0));
        xfixes_ = version != nullptr;
    }
    if (extension(connection_, &xcb_composite_id)) {
        auto version = reply<xcb_composite_query_version_reply_t>(
            connection_, xcb_composite_query_version_reply, xcb_composite_query_version(connection_, 0, 4));
        // 0.2 passes and 0.1 does not: 0.2 brought the naming of window pixmaps, which GrabTarget
        // depends on.
        composite_ = version && (version->major_version > 0 || version->minor_version >= 2);
    }
    if (extension(connection_, &xcb_randr_id)) {
        auto version = reply<xcb_randr_query_version_reply_t>(
            connection_, xcb_randr_query_version_reply, xcb_randr_query_version(connection_, 1, 5));
        // 1.5 passes and 1.4 does not; RandR's monitor list came with 1.5.
        randr_ = version && (version->major_version > 1 || version->minor_version >= 5);
    }
}

XcbConnection::~XcbConnection() { xcb_disconnect(connection_); }

// The lock is held across the round trip, so threads asking for the same new name send one request
// between them. GrabTarget asks for WM_STATE at each unmap, and from the second time on the answer
// comes from the map.
xcb_atom_t XcbConnection::atom(const std::string& name)
{
    std::lock_guard lock(atomsMutex_);
    if (auto found = atoms_.find(name); found != atoms_.end())
        return found->second;
    // The 0 is only_if_exists: the server creates a name it does not know yet, so XCB_ATOM_NONE
    // here means that no reply came.
    auto r = reply<xcb_intern_atom_reply_t>(connection_, xcb_intern_atom_reply,
                                            xcb_intern_atom(connection_, 0, static_cast<uint16_t>(name.size()), name.c_str()));
    const xcb_atom_t value = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    atoms_[name] = value;
    return value;
}

}  // namespace tarvo::x11
