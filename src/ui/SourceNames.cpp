/*
 * Caches menu texts and the selection's name. Each method compares the recorder's present state
 * with the key saved at its last build and computes again only when they differ. Record lists are
 * compared by shared pointer, so equality means the same records in the same order, not merely
 * equal contents. The returned references point into members and their contents change when a
 * later call rebuilds them.
 */
#include "ui/SourceNames.h"

#include "session/Recorder.h"
#include "sources/Sources.h"
#include "ui/ViewTexts.h"

namespace tarvo::ui {

const SourceNames::Items& SourceNames::displayItems(const Recorder& recorder)
{
    if (displayItemsValid_ && recorder.displays() == displayKey_)
        return displayItems_;
    displayItems_.clear();
    for (const auto& display : recorder.displays())
        displayItems_.emplace_back(display->displayID, QString::fromStdString(recorder.displayName(*display)));
    displayKey_ = recorder.displays();
    displayItemsValid_ = true;
    return displayItems_;
}

const SourceNames::Items& SourceNames::windowItems(const Recorder& recorder)
{
    if (windowItemsValid_ && recorder.windows() == windowKey_)
        return windowItems_;
    windowItems_.clear();
    for (const auto& window : recorder.windows())
        windowItems_.emplace_back(window->windowID, texts::windowItemText(*window));
    windowKey_ = recorder.windows();
    windowItemsValid_ = true;
    return windowItems_;
}

const SourceNames::Items& SourceNames::regionItems(const Recorder& recorder)
{
    // The chosen display's region may be set for this session only; the others are remembered.
    std::vector<std::optional<Rect>> regions;
    // Collected on every call, because a region can change while the list of displays stays the
    // same. Entry i belongs to display i, which the loop below relies on.
    for (const auto& display : recorder.displays())
        regions.push_back(display->displayID == recorder.displayID() ? recorder.region()
                                                                     : recorder.rememberedRegion(display->displayID));
    // A non-empty result serves as the valid flag here, so an empty list of displays is simply
    // built again.
    if (recorder.displays() == regionDisplaysKey_ && regions == regionsKey_ && !regionItems_.empty())
        return regionItems_;
    regionItems_.clear();
    // Asked for once per rebuild and shared by all displays, as this is the slow part.
    const auto screens = recorder.screens();
    for (std::size_t i = 0; i < recorder.displays().size(); ++i) {
        const Display& display = *recorder.displays()[i];
        regionItems_.emplace_back(display.displayID, texts::regionItemText(regions[i] ? &*regions[i] : nullptr, display,
                                                                           sources::screenName(display, screens)));
    }
    regionDisplaysKey_ = recorder.displays();
    regionsKey_ = std::move(regions);
    return regionItems_;
}

const std::string& SourceNames::selectionName(const Recorder& recorder)
{
    const SelectionKey& k = selectionKey_;
    if (selectionValid_ && k.windowMode == recorder.windowMode() && k.regionMode == recorder.regionMode()
        && k.region == recorder.region() && k.displayID == recorder.displayID() && k.windowID == recorder.windowID()
        && k.displays == recorder.displays() && k.windows == recorder.windows())
        return selectionName_;
    selectionName_ = recorder.selectionName();
    // Filled by position, so the order must match SelectionKey. The two flags share a type, as do
    // the two identifiers, and swapping either pair would still compile.
    selectionKey_ = {recorder.windowMode(), recorder.regionMode(), recorder.region(), recorder.displayID(),
                     recorder.windowID(),   recorder.displays(),   recorder.windows()};
    selectionValid_ = true;
    return selectionName_;
}

}  // namespace tarvo::ui
