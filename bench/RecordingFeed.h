#pragma once

#include "ScreenContent.h"
#include "encoding/MovieWriter.h"

#include <functional>

namespace tarvo::bench {

// Feeds a recording with sound: `frames` screen-like pictures of `content` at `fps`, each
// handed over as fast as the writer takes it, and the sound up to each picture's end in the
// sound server's block size. `afterEach` runs after every picture with its number.
void feedRecording(MovieWriter& writer, const ScreenContent& content, int width, int height, int fps, int frames,
                   const std::function<void(int)>& afterEach = {});

}  // namespace tarvo::bench
