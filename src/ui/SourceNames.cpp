#include "ui/SourceNames.h"

#include "session/Recorder.h"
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

const std::string& SourceNames::selectionName(const Recorder& recorder)
{
    const SelectionKey& k = selectionKey_;
    if (selectionValid_ && k.windowMode == recorder.windowMode() && k.displayID == recorder.displayID() &&
        k.windowID == recorder.windowID() && k.displays == recorder.displays() && k.windows == recorder.windows())
        return selectionName_;
    selectionName_ = recorder.selectionName();
    selectionKey_ = {recorder.windowMode(), recorder.displayID(), recorder.windowID(), recorder.displays(), recorder.windows()};
    selectionValid_ = true;
    return selectionName_;
}

}  // namespace tarvo::ui
