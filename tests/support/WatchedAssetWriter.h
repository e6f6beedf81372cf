#pragma once

#include "platform/AssetWriter.h"

#include <memory>

namespace tarvo::test {

// The inputs a real writer made, so a test can feed them no faster than they encode.
struct WatchedInputs {
    std::shared_ptr<AssetWriterInput> video;
    std::shared_ptr<AssetWriterInput> audio;
    const AssetWriter* writer = nullptr;  // while it exists

    // Blocks until the track's queue has room again (true). False at once when the writer is no
    // longer writing, and after a long while, so a stuck encoder fails a test instead of hanging it.
    bool waitUntilReady(MediaType type) const;
    // Blocks until the writer has stopped writing (failed, say) or is gone; false after a long while.
    bool waitWhileWriting() const;
};

// Wraps `inner` so that every writer it makes reports its inputs to `watched`. Everything else
// goes straight to the real writer.
AssetWriterFactory watchedWriterFactory(AssetWriterFactory inner, std::shared_ptr<WatchedInputs> watched);

}  // namespace tarvo::test
