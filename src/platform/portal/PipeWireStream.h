#pragma once

#include "platform/MediaTime.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct spa_source;
struct spa_buffer;

namespace tarvo::portal {

// Byte order of a 4-byte pixel as it lies in memory; alpha or padding where named.
enum class PixelOrder { bgrx, rgbx, xrgb, xbgr };

// One picture as PipeWire lends it: valid only during the call it is handed to.
struct LentPicture {
    const uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    PixelOrder order = PixelOrder::bgrx;
    MediaTime time;  // capture time on the host clock
};

// A video stream from a PipeWire node (a screen cast the portal opened), consumed on a
// pw_thread_loop of its own, in shared-memory buffers. It watches itself: a producer that
// goes away may only pause the stream without an error, so a pause that lasts is a failure.
class PipeWireStream {
public:
    using PictureHandler = std::function<void(const LentPicture&)>;
    using FailureHandler = std::function<void(const std::string&)>;
    using TickHandler = std::function<void()>;

    struct Size {
        int width = 0;
        int height = 0;
    };

    // Connects to `node` on the PipeWire remote behind `fd` (taken over, closed here) and
    // offers every 4-byte RGB format up to `maxFps`. Throws PlatformError.
    PipeWireStream(int fd, uint32_t node, int maxFps);
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // Waits until the producer and this stream agreed a format; its size. Throws PlatformError
    // when no format came within `timeout` or the stream failed first.
    Size waitForFormat(std::chrono::milliseconds timeout);

    // Handlers run on the stream's thread; setting them waits for a call under way. The
    // failure handler is called at most once.
    void setHandlers(PictureHandler onPicture, FailureHandler onFailure);

    // Calls `onTick` every `period` on the stream's thread, never during a picture: the
    // producer sends nothing while the screen stands still, and a recording still has to move
    // on. Setting it waits for a call under way; null stops it.
    void setTicker(std::chrono::nanoseconds period, TickHandler onTick);

private:
    struct Loop;
    friend struct StreamEvents;

    void handle(const spa_buffer& buffer);
    void fail(const std::string& description);
    void armPauseWatch(bool armed);

    std::unique_ptr<Loop> loop_;

    // Read and written on the loop's thread, or under its lock.
    PictureHandler onPicture_;
    FailureHandler onFailure_;
    TickHandler onTick_;
    std::optional<std::string> failure_;
    PixelOrder order_ = PixelOrder::bgrx;
    bool streamed_ = false;
    spa_source* pauseTimer_ = nullptr;
    spa_source* tickTimer_ = nullptr;

    std::mutex formatMutex_;
    std::condition_variable formatAgreed_;
    std::optional<Size> size_;
    bool failed_ = false;
};

}  // namespace tarvo::portal
