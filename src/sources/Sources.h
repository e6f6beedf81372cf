#pragma once

#include "platform/CaptureService.h"
#include "platform/Workspace.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::sources {

// This application's own identity: its windows carry it and are never offered for recording.
inline constexpr const char* kOwnBundleIdentifier = "tarvo-capture";

// Ordinary layer, not ours, titled, and larger than 50 × 50 points. An empty bundle identifier
// counts as none, and two absent identifiers count as equal: such a window is dropped.
bool isRecordableWindow(const Window& window, const std::optional<std::string>& ownBundleIdentifier);

// The recordable windows in a stable order: application name, then title, each compared by
// Unicode scalar values after NFC normalisation (no locale, no case folding).
std::vector<std::shared_ptr<const Window>> recordableWindowsInOrder(
    const std::vector<std::shared_ptr<const Window>>& windows, const std::optional<std::string>& ownBundleIdentifier);

// "<screen name> · W × H", the screen found by display id, else "显示器".
std::string displayName(const Display& display, const std::vector<ScreenInfo>& screens);

// "显示器 <screen name>", the screen found by display id, else "显示器".
std::string screenName(const Display& display, const std::vector<ScreenInfo>& screens);

// "1280×720": a region's size in pixels.
std::string regionSize(const Rect& region);

// What the preview calls the current choice.
std::string windowSelectionName(const Window* window);                                      // "请选择窗口" for none
std::string displaySelectionName(const Display* display, const std::vector<ScreenInfo>& screens);  // "原生像素 · 不缩小画面" for none
// "屏幕区域 · 1280×720 · 显示器 <name>"; "请选择区域" without a region or a display.
std::string regionSelectionName(const Rect* region, const Display* display, const std::vector<ScreenInfo>& screens);

}  // namespace tarvo::sources
