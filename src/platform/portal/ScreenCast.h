#pragma once

#include "platform/CaptureService.h"
#include "platform/portal/PortalSession.h"

#include <QCoroTask>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

namespace tarvo::portal {

// What the desktop's ScreenCast portal offers, read from its properties before asking.
struct ScreenCastOffer {
    uint version = 0;
    uint sourceTypes = 0;   // 1 monitor, 2 window, 4 virtual
    uint cursorModes = 0;   // 1 hidden, 2 embedded, 4 metadata
};

// Throws PlatformError with the no-portal message when the desktop has no ScreenCast portal.
ScreenCastOffer readScreenCastOffer();

// The portal's cursor_mode for a recording with or without the pointer, from what it
// supports; none when it supports neither way (the portal then does as it likes).
std::optional<uint> cursorModeFor(bool showsCursor, uint availableModes);

struct StartedScreenCast {
    std::unique_ptr<PortalSession> session;
    uint32_t node = 0;
    // Given with persist_mode 2: the same source again next time without asking.
    std::optional<QString> restoreToken;
};

// CreateSession, SelectSources (the desktop's dialog, unless `restoreToken` stands for a
// choice it remembers) and Start. Throws PlatformError; the declined message when the user
// cancelled the dialog.
QCoro::Task<StartedScreenCast> startScreenCast(SourceRequest request, std::optional<QString> restoreToken);

}  // namespace tarvo::portal
