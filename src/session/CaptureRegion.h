#pragma once

#include "platform/CaptureService.h"

#include <optional>
#include <string>
#include <string_view>

// A region of a display to record: a rectangle in whole pixels from the display's top left.
namespace tarvo {

// Smaller regions are a slip of the mouse rather than something to record.
inline constexpr int kMinimumRegionPixels = 64;

// "X,Y,WxH" (also with "×"), whole non-negative numbers; none when malformed. The form the
// command line takes and the preferences keep.
std::optional<Rect> parseRegion(std::string_view text);
std::string regionText(const Rect& region);  // "X,Y,WxH"

// What is recorded of a region the user drew: whole pixels, width and height rounded down to
// even for the 4:2:0 presets.
Rect recordableRegion(const Rect& drawn);

// Why a region cannot be recorded on a display of `width` × `height` pixels (too small, or
// not inside it), in words for the user; none when it can.
std::optional<std::string> regionRefusal(const Rect& region, int width, int height);
// Why text that parseRegion() does not take is no region: the form, and the size of the display
// it would be on (left out when either side is 0: not known yet).
std::string regionFormRefusal(int width, int height);

}  // namespace tarvo
