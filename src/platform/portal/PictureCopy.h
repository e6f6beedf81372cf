#pragma once

#include "platform/CaptureService.h"
#include "platform/PixelBuffer.h"
#include "platform/portal/PipeWireStream.h"

namespace tarvo::portal {

// Copies a lent picture into `into` as BGRA. Where the sizes differ (the desktop resized the
// screen mid-recording), the top-left part that both have is copied and the rest is black.
void copyPicture(const LentPicture& from, PixelBuffer& into);

}  // namespace tarvo::portal

namespace tarvo::portal {

// The part of a lent picture inside `region` (pixels from its top left; empty: all of it),
// without copying: the portal sends whole outputs, a region is cut out as it is copied. A
// region reaching past the picture (a screen made smaller) keeps the part inside it.
LentPicture cropPicture(const LentPicture& picture, const Rect& region);

}  // namespace tarvo::portal
