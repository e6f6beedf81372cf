#pragma once

#include "platform/MediaTime.h"

#include <ostream>

namespace tarvo {

// Readable media times in test failure messages.
inline void PrintTo(const MediaTime& t, std::ostream* os)
{
    if (!t.isValid())
        *os << "invalid";
    else if (!t.isNumeric())
        *os << "non-numeric(flags=" << t.flags << ")";
    else
        *os << t.value << "/" << t.timescale << (t.flags & MediaTime::hasBeenRounded ? " (rounded)" : "");
}

}  // namespace tarvo
