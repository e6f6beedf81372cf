#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <vector>

namespace tarvo::pulse {

// The chosen applications' streams (48 kHz stereo float) laid onto one continuous run of sound
// on the host clock: each stream's chunk is added where its capture time puts it, and what no
// stream covers stays silent. The run is handed out contiguously from `originNs`, so the
// recording sees one source that never stops, like the system sound, whether the applications
// play, pause, restart their streams or quit. Pure: no clock and no lock of its own.
class ApplicationSoundMix {
public:
    static constexpr int32_t kRate = 48000;
    static constexpr int kChannels = 2;

    explicit ApplicationSoundMix(int64_t originNs) : originNs_(originNs) {}

    // A chunk of stream `stream` whose first frame was captured at `startNs`. What falls before
    // the part already handed out is left out; the part after is mixed.
    void add(uint64_t stream, int64_t startNs, std::span<const float> interleaved);
    // The stream ended: its next chunk is placed by its own time again.
    void forget(uint64_t stream) { streamEnds_.erase(stream); }
    // The frames from where the last take ended up to `untilNs` (none when that has passed).
    std::vector<float> take(int64_t untilNs);

    // Host time of the next frame take() hands out.
    int64_t nextNs() const { return timeOfFrame(emitted_); }
    // Whether any stream brought sound that was not silence.
    bool heardSound() const { return heardSound_; }

private:
    int64_t frameAt(int64_t ns) const;
    int64_t timeOfFrame(int64_t frame) const;

    const int64_t originNs_;
    int64_t emitted_ = 0;                   // frames handed out since the origin
    std::deque<float> pending_;             // interleaved sums from `emitted_` on
    std::map<uint64_t, int64_t> streamEnds_;  // the frame where each stream's last chunk ended
    bool heardSound_ = false;
};

}  // namespace tarvo::pulse
