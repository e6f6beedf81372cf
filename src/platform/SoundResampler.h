#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tarvo {

// Stretches a continuous stream of 48 kHz interleaved stereo float sound by small, smoothly
// changing factors (a sound card's clock drift), with no step between calls.
class SoundResampler {
public:
    virtual ~SoundResampler() = default;
    // The next `input` frames, made into about `ratio` times as many (ratio near 1).
    virtual std::vector<float> process(std::span<const float> input, double ratio) = 0;
};

// Makes a resampler that carries on from `history`, the frames handed out just before it takes
// over (at least a few dozen, fewer only at the very start), so its first output follows them
// without a click. Throws a PlatformError when the library cannot make one.
using SoundResamplerFactory = std::function<std::unique_ptr<SoundResampler>(std::span<const float> history)>;

}  // namespace tarvo
