/*
 * Pairs the id of each active monitor with a readable name. Each call opens a connection through
 * XcbConnection::open(), lists the monitors and takes the first output's name, or the monitor's
 * own name if that yields nothing. Failing to connect or to get the monitors gives an empty list
 * instead of an exception.
 */
#include "platform/x11/XcbScreens.h"

#include "platform/x11/XcbConnection.h"
#include "platform/x11/XcbContent.h"

#include <xcb/randr.h>

namespace tarvo::x11 {

namespace {

std::string atomName(XcbConnection& x, xcb_atom_t atom)
{
    auto r = reply<xcb_get_atom_name_reply_t>(x.get(), xcb_get_atom_name_reply, xcb_get_atom_name(x.get(), atom));
    if (!r)
        return {};
    // The name in the reply is not null-terminated, so its length has to be passed along.
    return std::string(xcb_get_atom_name_name(r.get()), static_cast<std::size_t>(xcb_get_atom_name_name_length(r.get())));
}

std::string outputName(XcbConnection& x, xcb_randr_output_t output)
{
    auto r = reply<xcb_randr_get_output_info_reply_t>(x.get(), xcb_randr_get_output_info_reply,
                                                      xcb_randr_get_output_info(x.get(), output, XCB_CURRENT_TIME));
    if (!r)
        return {};
    return std::string(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(r.get())),
                       static_cast<std::size_t>(xcb_randr_get_output_info_name_length(r.get())));
}

}  // namespace

std::vector<ScreenInfo> XcbScreens::screens() const
{
    std::vector<ScreenInfo> screens;
    std::shared_ptr<XcbConnection> x;
    try {
        x = XcbConnection::open();
    } catch (...) {
        return screens;  // no server: every display is named by its size alone
    }
    if (!x->hasRandr())
        return screens;
    auto monitors = reply<xcb_randr_get_monitors_reply_t>(x->get(), xcb_randr_get_monitors_reply,
                                                          xcb_randr_get_monitors(x->get(), x->root(), 1));
    if (!monitors)
        return screens;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.get()); it.rem; xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        const bool hasOutput = xcb_randr_monitor_info_outputs_length(m) > 0;
        // The id comes from the same function as in listDisplays, which is what lets a name be
        // matched to its display.
        const uint32_t id = displayIdOf(*m);
        std::string name = hasOutput ? outputName(*x, xcb_randr_monitor_info_outputs(m)[0]) : std::string();
        // Catches both a monitor without an output and a failed output request. If the atom's name
        // cannot be read either, the screen is still listed, with an empty name.
        if (name.empty())
            name = atomName(*x, m->name);
        screens.push_back(ScreenInfo{id, name});
    }
    return screens;
}

}  // namespace tarvo::x11
