#pragma once

#include "encoding/MovieWriter.h"
#include "platform/SampleBuffer.h"

namespace tarvo::test {

// Hands `picture` to the writer as fast as it takes pictures, as a scripted source would:
// met by a full input, it is offered again a moment later. How many times it was refused.
int appendWhenTaken(MovieWriter& writer, const SampleBuffer::Ptr& picture);

}  // namespace tarvo::test
