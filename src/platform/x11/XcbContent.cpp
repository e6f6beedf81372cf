/*
 * Takes a snapshot of what can be captured from the X server: displays, windows and the
 * applications that own them. listShareableContent gets the displays first, then a list of client
 * windows, either from the window manager's property on the root or from a walk of the window
 * tree, and asks each client for its frame, title, layer, visibility and owner. The helpers share
 * no state but the connection. A window can close between any two requests, so a failed request
 * counts as an absent value and not as an error.
 */
#include "platform/x11/XcbContent.h"

#include "platform/Error.h"

#include <xcb/randr.h>

#include <unistd.h>

#include <algorithm>
#include <map>

namespace tarvo::x11 {

namespace {

// The identity our own windows are known by; listing code compares against it.
constexpr const char* kOwnIdentifier = "tarvo-capture";

// Layers as the window list reports them: 0 for ordinary windows, above it for the rest.
constexpr int kNormalLayer = 0;
constexpr int kUtilityLayer = 3;
constexpr int kDockLayer = 20;
constexpr int kDesktopLayer = -1000;

// A failed request and a missing property both give nothing. A property that exists with another
// type than `type` gives an empty string, because the server then reports the real type without
// data, so has_value() says only that the property exists.
std::optional<std::string> propertyBytes(XcbConnection& x, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    if (property == XCB_ATOM_NONE)
        return std::nullopt;
    // The length is counted in 32-bit units: at most 65536 * 4 = 262144 bytes are read, and a
    // longer value is cut there.
    auto r = reply<xcb_get_property_reply_t>(x.get(), xcb_get_property_reply,
                                             xcb_get_property(x.get(), 0, window, property, type, 0, 1 << 16));
    if (!r || r->type == XCB_ATOM_NONE)
        return std::nullopt;
    const auto* data = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(data, static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
}

std::vector<uint32_t> propertyList(XcbConnection& x, xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    auto bytes = propertyBytes(x, window, property, type);
    std::vector<uint32_t> values;
    if (!bytes)
        return values;
    // Whole 32-bit items only: 10 bytes give 2 values and the last 2 bytes are dropped.
    values.resize(bytes->size() / 4);
    std::copy_n(bytes->data(), values.size() * 4, reinterpret_cast<char*>(values.data()));
    return values;
}

bool isValidUtf8(const std::string& s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte tells how many continuation bytes follow: 0xC3 gives 1 (0xC3 >> 5 is 6),
        // 0xE2 gives 2, 0xF0 gives 3. The value 4 marks a byte that cannot start a character, such
        // as a stray 0x80.
        const std::size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        // A character cut off by the end of the string fails here. In Latin-1 "café" the 0xE9 at
        // index 3 asks for 2 more bytes, and 3 + 2 >= 4, so the text is not UTF-8.
        if (extra == 4 || i + extra >= s.size() + (extra == 0))
            return false;
        for (std::size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2)
                return false;
        i += extra + 1;
    }
    return true;
}

// WM_NAME is Latin-1 by the book, though many clients put UTF-8 there.
std::string latin1ToUtf8(const std::string& s)
{
    if (isValidUtf8(s))
        return s;
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // 0xE9 (é) becomes 0xC3 0xA9: the top two bits go into the lead byte, the low six into
            // the continuation byte.
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

std::string titleOf(XcbConnection& x, xcb_window_t window)
{
    // An empty _NET_WM_NAME, which is also what a wrongly typed one reads as, falls through to
    // WM_NAME.
    if (auto name = propertyBytes(x, window, x.atom("_NET_WM_NAME"), x.atom("UTF8_STRING")); name && !name->empty())
        return *name;
    if (auto name = propertyBytes(x, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY))
        return latin1ToUtf8(*name);
    return {};
}

int layerOf(XcbConnection& x, xcb_window_t window)
{
    const auto types = propertyList(x, window, x.atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM);
    if (types.empty())
        return kNormalLayer;
    // Only the first type counts. One that none of the tests below knows gives the utility layer,
    // even if a normal type follows it in the list.
    const xcb_atom_t type = types.front();
    if (type == x.atom("_NET_WM_WINDOW_TYPE_NORMAL") || type == x.atom("_NET_WM_WINDOW_TYPE_DIALOG"))
        return kNormalLayer;
    if (type == x.atom("_NET_WM_WINDOW_TYPE_DESKTOP"))
        return kDesktopLayer;
    if (type == x.atom("_NET_WM_WINDOW_TYPE_DOCK"))
        return kDockLayer;
    return kUtilityLayer;
}

bool isHidden(XcbConnection& x, xcb_window_t window)
{
    const auto states = propertyList(x, window, x.atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
    // A window without _NET_WM_STATE yields an empty list and so counts as not hidden.
    return std::find(states.begin(), states.end(), x.atom("_NET_WM_STATE_HIDDEN")) != states.end();
}

bool hasWmState(XcbConnection& x, xcb_window_t window)
{
    // Presence is enough; the state stored in the property is not looked at, so an iconified
    // client passes too.
    return propertyBytes(x, window, x.atom("WM_STATE"), XCB_GET_PROPERTY_TYPE_ANY).has_value();
}

// Without a window manager's list: top-level clients are the root's children with WM_STATE,
// or, under a reparenting manager, the first such child of each frame.
std::vector<xcb_window_t> clientsWithoutWindowManager(XcbConnection& x)
{
    std::vector<xcb_window_t> clients;
    auto tree = reply<xcb_query_tree_reply_t>(x.get(), xcb_query_tree_reply, xcb_query_tree(x.get(), x.root()));
    if (!tree)
        return clients;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (hasWmState(x, children[i])) {
            clients.push_back(children[i]);
            continue;
        }
        // A child without WM_STATE may be a manager's frame, so its own children are searched, one
        // level down and no deeper.
        auto sub = reply<xcb_query_tree_reply_t>(x.get(), xcb_query_tree_reply, xcb_query_tree(x.get(), children[i]));
        if (!sub)
            continue;
        const xcb_window_t* grandchildren = xcb_query_tree_children(sub.get());
        for (int k = 0; k < xcb_query_tree_children_length(sub.get()); ++k)
            if (hasWmState(x, grandchildren[k])) {
                clients.push_back(grandchildren[k]);
                break;
            }
    }
    return clients;
}

std::vector<std::shared_ptr<const Display>> listDisplays(XcbConnection& x)
{
    std::vector<std::shared_ptr<const Display>> displays;
    if (x.hasRandr()) {
        // The final 1 asks for active monitors only. XcbScreens::screens() makes the same request,
        // so that its names belong to the same monitors.
        auto monitors = reply<xcb_randr_get_monitors_reply_t>(x.get(), xcb_randr_get_monitors_reply,
                                                              xcb_randr_get_monitors(x.get(), x.root(), 1));
        if (monitors) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const xcb_randr_monitor_info_t* m = it.data;
                auto display = std::make_shared<Display>();
                display->displayID = displayIdOf(*m);
                display->width = m->width;
                display->height = m->height;
                display->frame = Rect{static_cast<double>(m->x), static_cast<double>(m->y),
                                      static_cast<double>(m->width), static_cast<double>(m->height)};
                displays.push_back(std::move(display));
            }
        }
    }
    // Reached without RandR, after a failed request or with no active monitor. The whole root
    // window then stands in as one display under the root's window id, so the list is never empty.
    if (displays.empty()) {
        auto display = std::make_shared<Display>();
        display->displayID = x.root();
        display->width = x.screen()->width_in_pixels;
        display->height = x.screen()->height_in_pixels;
        display->frame = Rect{0, 0, static_cast<double>(display->width), static_cast<double>(display->height)};
        displays.push_back(std::move(display));
    }
    return displays;
}

}  // namespace

uint32_t displayIdOf(const xcb_randr_monitor_info_t& monitor)
{
    // The outputs lie directly behind the struct in the reply's memory. The argument must
    // therefore be the monitor inside a living reply; a copy of the struct alone would have no
    // outputs behind it.
    return xcb_randr_monitor_info_outputs_length(&monitor) > 0 ? xcb_randr_monitor_info_outputs(&monitor)[0]
                                                               : monitor.name;
}

std::optional<Rect> windowFrame(XcbConnection& x, xcb_window_t window)
{
    auto geometry = reply<xcb_get_geometry_reply_t>(x.get(), xcb_get_geometry_reply, xcb_get_geometry(x.get(), window));
    if (!geometry)
        return std::nullopt;
    // The geometry's own x and y are relative to the parent, which may be a manager's frame. A
    // client at (0, 24) in a borderless frame at (100, 100) has to come out as (100, 124), hence
    // the translation of its origin to the root.
    auto origin = reply<xcb_translate_coordinates_reply_t>(
        x.get(), xcb_translate_coordinates_reply, xcb_translate_coordinates(x.get(), window, x.root(), 0, 0));
    if (!origin)
        return std::nullopt;
    return Rect{static_cast<double>(origin->dst_x), static_cast<double>(origin->dst_y),
                static_cast<double>(geometry->width), static_cast<double>(geometry->height)};
}

ShareableContent listShareableContent(XcbConnection& x, bool excludingDesktopWindows, bool onScreenWindowsOnly)
{
    // On a broken connection the requests below would just fail, and the result would pass for a
    // desktop with one display and no windows.
    if (x.isBroken())
        throw PlatformError("与图形桌面（X 服务器）的连接已断开");
    ShareableContent content;
    content.displays = listDisplays(x);

    const auto root = x.root();
    std::vector<xcb_window_t> clients;
    // An existing but empty list is taken as it is; the tree walk runs only when the property is
    // missing or cannot be read.
    if (auto stacking = propertyBytes(x, root, x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW)) {
        clients.resize(stacking->size() / 4);
        std::copy_n(stacking->data(), clients.size() * 4, reinterpret_cast<char*>(clients.data()));
        std::reverse(clients.begin(), clients.end());  // front-most first
    } else {
        clients = clientsWithoutWindowManager(x);
    }

    std::map<std::pair<std::string, int64_t>, std::shared_ptr<const RunningApplication>> applications;
    const auto ownPid = static_cast<int64_t>(getpid());
    for (const xcb_window_t client : clients) {
        auto attributes = reply<xcb_get_window_attributes_reply_t>(x.get(), xcb_get_window_attributes_reply,
                                                                   xcb_get_window_attributes(x.get(), client));
        const auto frame = windowFrame(x, client);
        if (!attributes || !frame)
            continue;  // closed while we looked
        auto window = std::make_shared<Window>();
        window->windowID = client;
        window->title = titleOf(x, client);
        window->frame = *frame;
        window->windowLayer = layerOf(x, client);
        // A manager may keep a minimised window mapped and only mark it hidden, so the map state
        // alone does not decide.
        window->isOnScreen = attributes->map_state == XCB_MAP_STATE_VIEWABLE && !isHidden(x, client);
        if (excludingDesktopWindows && window->windowLayer == kDesktopLayer)
            continue;
        if (onScreenWindowsOnly && !window->isOnScreen)
            continue;

        // The owner is looked up after the filters, so an application whose windows were all left
        // out is not listed.
        const auto pids = propertyList(x, client, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
        const int64_t pid = pids.empty() ? 0 : pids.front();
        const auto wmClass = propertyBytes(x, client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
        if (wmClass || pid) {
            std::string instance;
            std::string className;
            if (wmClass) {
                // WM_CLASS holds two strings, each ended by a null. For "editor\0Editor\0" split
                // is 6 and the next null is at 13, so the class is the 13 - 6 - 1 = 6 characters
                // from index 7. Without the second null, substr stops at the end of the string.
                const auto split = wmClass->find('\0');
                instance = wmClass->substr(0, split);
                if (split != std::string::npos)
                    className = wmClass->substr(split + 1, wmClass->find('\0', split + 1) - split - 1);
            }
            // Our own windows are known by our process as well as by their class, whatever
            // name the binary was started under.
            const std::string identifier = pid == ownPid ? kOwnIdentifier : instance;
            // Windows with the same identifier and pid share one entry, named after the first of
            // them. A new key starts as a null pointer, which is filled right below.
            auto& app = applications[{identifier, pid}];
            if (!app)
                app = std::make_shared<RunningApplication>(
                    RunningApplication{className.empty() ? instance : className, identifier, pid});
            window->owningApplication = *app;
        }
        content.windows.push_back(std::move(window));
    }
    // The map's order makes the applications come out sorted by identifier, then pid, while the
    // windows keep the order of the client list.
    for (auto& [key, app] : applications)
        content.applications.push_back(app);
    return content;
}

}  // namespace tarvo::x11
