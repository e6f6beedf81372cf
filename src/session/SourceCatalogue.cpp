/*
 * Holds the displays, windows and inputs that finished listings hand in, and answers lookups, kept
 * choices and names from them. take() and takeInputs() replace the stored lists, and the const
 * methods read whatever is stored at that moment. Names are worded by the functions in sources,
 * which match a stored display with the screens that Screens reports at the time of the call. The
 * members carry no lock, so calls from different threads must not overlap.
 */
#include "session/SourceCatalogue.h"

#include "platform/Error.h"
#include "session/RecorderTexts.h"
#include "sources/Sources.h"

#include <algorithm>

namespace tarvo {

namespace {

// With ids 3 and 7 listed, a current 7 stays 7, while 5 becomes 3, the front entry. Entries are
// dereferenced unchecked, so the list must hold no null pointers.
template <typename List, typename Id>
uint32_t keptChoice(const List& list, uint32_t current, Id idOf)
{
    const bool present = std::any_of(list.begin(), list.end(), [&](const auto& item) { return idOf(*item) == current; });
    if (present)
        return current;
    return list.empty() ? 0 : idOf(*list.front());
}

uint32_t idOfDisplay(const Display& display) { return display.displayID; }
uint32_t idOfWindow(const Window& window) { return window.windowID; }

}  // namespace

SourceCatalogue::SourceCatalogue(CaptureService& capture, Screens& screens,
                                 std::optional<std::string> ownBundleIdentifier)
    : capture_(capture),
      screens_(screens),
      ownBundleIdentifier_(std::move(ownBundleIdentifier))
{
    readPermission();
}

std::shared_ptr<const Display> SourceCatalogue::display(uint32_t id) const
{
    const auto match = std::find_if(displays_.begin(), displays_.end(),
                                    [&](const auto& display) { return display->displayID == id; });
    // The shared pointer keeps the display alive for the caller even after a later listing
    // replaces the list.
    return match == displays_.end() ? nullptr : *match;
}

std::shared_ptr<const Window> SourceCatalogue::window(uint32_t id) const
{
    const auto match = std::find_if(windows_.begin(), windows_.end(),
                                    [&](const auto& window) { return window->windowID == id; });
    return match == windows_.end() ? nullptr : *match;
}

uint32_t SourceCatalogue::keptDisplay(uint32_t current) const { return keptChoice(displays_, current, idOfDisplay); }

uint32_t SourceCatalogue::keptWindow(uint32_t current) const { return keptChoice(windows_, current, idOfWindow); }

std::string SourceCatalogue::displayName(const Display& display) const
{
    return sources::displayName(display, screens_.screens());
}

std::string SourceCatalogue::selectionName(const RecordingSettings& settings) const
{
    if (settings.windowMode())
        return sources::windowSelectionName(window(settings.windowID()).get());
    const auto chosen = display(settings.displayID());
    if (settings.regionMode())
        return sources::regionSelectionName(settings.region() ? &*settings.region() : nullptr, chosen.get(),
                                            screens_.screens());
    return sources::displaySelectionName(chosen.get(), screens_.screens());
}

void SourceCatalogue::take(ShareableContent content)
{
    permissionGranted_ = true;
    permissionMissing_ = false;
    displays_ = std::move(content.displays);
    windows_ = sources::recordableWindowsInOrder(content.windows, ownBundleIdentifier_);
}

void SourceCatalogue::readPermission()
{
    permissionGranted_ = capture_.preflightScreenCaptureAccess();
    // A refusal for any other cause leaves both flags false.
    permissionMissing_ = !permissionGranted_ && capture_.accessRefusal() == FailureCause::permission;
}

std::string SourceCatalogue::listingFailure(const std::exception_ptr& failure) const
{
    // Only a missing permission is worth the advice about the settings; any other cause (no
    // desktop, no ScreenCast portal, a lost server) is told on its own.
    if (permissionMissing_)
        return std::string(texts::kListingFailed) + "\n" + describe(failure);
    return describe(failure);
}

bool SourceCatalogue::takeInputs(uint64_t listing, std::vector<AudioInputDevice> inputs)
{
    // If listings 1 and 2 start and 2 answers first, the mark is 2 and the late 1 is dropped;
    // answering in order, both are taken.
    if (listing < inputListingTaken_)
        return false;
    inputListingTaken_ = listing;
    inputs_ = std::move(inputs);
    return true;
}

}  // namespace tarvo
