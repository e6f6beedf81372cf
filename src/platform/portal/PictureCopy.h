#pragma once

#include "platform/PixelBuffer.h"
#include "platform/portal/PipeWireStream.h"

namespace tarvo::portal {

// Copies a lent picture into `into` as BGRA. Where the sizes differ (the desktop resized the
// screen mid-recording), the top-left part that both have is copied and the rest is black.
void copyPicture(const LentPicture& from, PixelBuffer& into);

}  // namespace tarvo::portal
