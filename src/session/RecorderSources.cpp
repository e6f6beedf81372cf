// Listing and choosing what to record, and the screen-capture permission.
#include "session/Recorder.h"

#include "platform/Error.h"
#include "session/RecorderTexts.h"

#include <algorithm>

namespace tarvo {

namespace {

// The current choice if the list still holds it, else the first entry, else 0 (none).
template <typename List, typename Id>
uint32_t keptChoice(const List& list, uint32_t current, Id idOf)
{
    const bool present = std::any_of(list.begin(), list.end(), [&](const auto& item) { return idOf(*item) == current; });
    if (present)
        return current;
    return list.empty() ? 0 : idOf(*list.front());
}

}  // namespace

QCoro::Task<> Recorder::loadSources()
{
    // One listing at a time, and none while a recording is being prepared, runs or is saved.
    if (loading_ || phase_ != Phase::idle)
        co_return;
    publish(loading_, true);

    std::optional<ShareableContent> content;
    std::exception_ptr failure;
    try {
        content = co_await services_.capture.shareableContent(true, true);
    } catch (...) {
        failure = std::current_exception();
    }

    if (!content) {
        // The lists and the choice stay as they were.
        readPermission();
        if (causeOf(failure) == FailureCause::permission)
            publish(permissionMissing_, true);
        publish(error_, listingFailure(failure));
        publish(loading_, false);
        co_return;
    }

    publish(permissionGranted_, true);
    publish(permissionMissing_, false);
    publish(displays_, std::move(content->displays));
    publish(windows_, sources::recordableWindowsInOrder(content->windows, services_.ownBundleIdentifier));
    if (const uint32_t kept = keptChoice(displays_, displayID_, [](const Display& d) { return d.displayID; });
        kept != displayID_ || !region_)
        setDisplayID(kept);
    publish(windowID_, keptChoice(windows_, windowID_, [](const Window& w) { return w.windowID; }));
    publish(error_, std::nullopt);
    publish(loading_, false);
}

void Recorder::readPermission()
{
    publish(permissionGranted_, services_.capture.preflightScreenCaptureAccess());
    publish(permissionMissing_, !permissionGranted_ && services_.capture.accessRefusal() == FailureCause::permission);
}

std::string Recorder::listingFailure(const std::exception_ptr& failure) const
{
    // Only a missing permission is worth the advice about the settings; any other cause (no
    // desktop, no ScreenCast portal, a lost server) is told on its own.
    if (permissionMissing_)
        return std::string(texts::kListingFailed) + "\n" + describe(failure);
    return describe(failure);
}

QCoro::Task<> Recorder::autoLoadIfAuthorized()
{
    readPermission();
    if (permissionGranted_ && displays_.empty())
        co_await loadSources();
}

std::shared_ptr<const Display> Recorder::selectedDisplay() const
{
    const auto match = std::find_if(displays_.begin(), displays_.end(),
                                    [&](const auto& display) { return display->displayID == displayID_; });
    return match == displays_.end() ? nullptr : *match;
}

std::unique_ptr<PixelBuffer> Recorder::selectedDisplayPicture() const
{
    const auto display = selectedDisplay();
    return display ? services_.capture.stillPicture(*display) : nullptr;
}

std::shared_ptr<const Window> Recorder::selectedWindow() const
{
    const auto match = std::find_if(windows_.begin(), windows_.end(),
                                    [&](const auto& window) { return window->windowID == windowID_; });
    return match == windows_.end() ? nullptr : *match;
}

std::string Recorder::displayName(const Display& display) const
{
    return sources::displayName(display, services_.screens.screens());
}

std::string Recorder::selectionName() const
{
    if (windowMode_)
        return sources::windowSelectionName(selectedWindow().get());
    if (regionMode())
        return sources::regionSelectionName(region_ ? &*region_ : nullptr, selectedDisplay().get(),
                                            services_.screens.screens());
    return sources::displaySelectionName(selectedDisplay().get(), services_.screens.screens());
}

void Recorder::openPermissions() { services_.workspace.openScreenCapturePrivacySettings(); }

void Recorder::chooseSourceAgain() { services_.capture.forgetSourceChoice(); }

bool Recorder::desktopChoosesSource() const { return services_.capture.desktopChoosesSource(); }

}  // namespace tarvo
