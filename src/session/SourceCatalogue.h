#pragma once

#include "platform/AudioCapture.h"
#include "platform/CaptureService.h"
#include "platform/Workspace.h"
#include "session/RecordingSettings.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

// What can be recorded: the displays and windows of the last listing, the sound inputs, their
// names, and whether the capture is permitted. The listings themselves are run by the
// recorder, which hands their answers in.
class SourceCatalogue {
public:
    using DisplayList = std::vector<std::shared_ptr<const Display>>;
    using WindowList = std::vector<std::shared_ptr<const Window>>;

    // The services outlive this. Windows of `ownBundleIdentifier` are never offered.
    SourceCatalogue(CaptureService& capture, Screens& screens, std::optional<std::string> ownBundleIdentifier);

    const DisplayList& displays() const { return displays_; }
    const WindowList& windows() const { return windows_; }
    // The inputs the last input listing found; empty without a sound server.
    const std::vector<AudioInputDevice>& inputs() const { return inputs_; }
    bool loading() const { return loading_; }
    bool permissionGranted() const { return permissionGranted_; }
    // A permission the desktop's settings can grant is why capture is refused or failed.
    bool permissionMissing() const { return permissionMissing_; }

    // The listed display or window of an id; null when the last listing has none such.
    std::shared_ptr<const Display> display(uint32_t id) const;
    std::shared_ptr<const Window> window(uint32_t id) const;
    // A choice kept across a listing: `current` if the list still holds it, else its first
    // entry, else 0 (none).
    uint32_t keptDisplay(uint32_t current) const;
    uint32_t keptWindow(uint32_t current) const;
    std::string displayName(const Display& display) const;
    // What the settings record, in words.
    std::string selectionName(const RecordingSettings& settings) const;

    void setLoading(bool on) { loading_ = on; }
    // A listing that answered: its displays, and its windows that can be recorded in their order.
    // Listing them proves the permission.
    void take(ShareableContent content);
    // The displays alone, as listed again once the desktop's dialog has chosen one (its size is
    // known from then on).
    void setDisplays(DisplayList displays) { displays_ = std::move(displays); }
    // The capture service's present answer about the permission.
    void readPermission();
    void setPermissionMissing(bool missing) { permissionMissing_ = missing; }
    // The message of a failed listing.
    std::string listingFailure(const std::exception_ptr& failure) const;

    // Input listings are numbered as they start: one that answers after a newer one has been
    // taken is stale (a device unplugged since) and is dropped. False when dropped.
    uint64_t beginInputListing() { return ++inputListingsStarted_; }
    bool takeInputs(uint64_t listing, std::vector<AudioInputDevice> inputs);

private:
    CaptureService& capture_;
    Screens& screens_;
    std::optional<std::string> ownBundleIdentifier_;
    DisplayList displays_;
    WindowList windows_;
    std::vector<AudioInputDevice> inputs_;
    uint64_t inputListingsStarted_ = 0;
    uint64_t inputListingTaken_ = 0;
    bool loading_ = false;
    bool permissionGranted_ = false;
    bool permissionMissing_ = false;
};

}  // namespace tarvo
