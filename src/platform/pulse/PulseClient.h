#pragma once

#include "platform/pulse/PulseHandles.h"

#include <pulse/error.h>

#include <string>

namespace tarvo::pulse {

// Makes this application a client of the running sound server, never of one started for it:
// a threaded loop and a context named as the application, reporting its states to
// `stateChanged`, with the loop's thread running. Where that fails, `fail` is given the cause
// in words and throws.
template <typename Fail>
void startClient(MainloopPtr& loop, ContextPtr& context, pa_context_notify_cb_t stateChanged, void* userdata, Fail fail)
{
    loop.reset(pa_threaded_mainloop_new());
    if (!loop)
        return fail(std::string("无法创建声音线程"));
    ProplistPtr properties(pa_proplist_new());
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_NAME, "Tarvo录屏");
    pa_proplist_sets(properties.get(), PA_PROP_APPLICATION_ID, "tarvo-capture");
    context.reset(pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop.get()), "Tarvo录屏", properties.get()));
    if (!context)
        return fail(std::string("无法创建连接"));
    pa_context_set_state_callback(context.get(), stateChanged, userdata);
    // No server means no computer sound, said clearly; starting one would hide that.
    if (pa_context_connect(context.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail(std::string(pa_strerror(pa_context_errno(context.get()))));
    if (pa_threaded_mainloop_start(loop.get()) < 0)
        return fail(std::string("无法启动声音线程"));
}

}  // namespace tarvo::pulse
