#pragma once

// Owners for FFmpeg's C handles: each is held by a unique_ptr from the moment it exists.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <memory>

namespace tarvo::ffmpeg {

struct CodecContextFree {
    void operator()(AVCodecContext* c) const noexcept { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const noexcept { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const noexcept { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const noexcept { sws_freeContext(s); }
};
struct SwrFree {
    void operator()(SwrContext* s) const noexcept { swr_free(&s); }
};
struct AudioFifoFree {
    void operator()(AVAudioFifo* f) const noexcept { av_audio_fifo_free(f); }
};
struct InputFormatClose {
    void operator()(AVFormatContext* f) const noexcept { avformat_close_input(&f); }
};
// An output context together with the file it writes into (unless the caller owns that file).
struct OutputFormatFree {
    void operator()(AVFormatContext* f) const noexcept
    {
        if (f && f->pb && !(f->flags & AVFMT_FLAG_CUSTOM_IO) && !(f->oformat->flags & AVFMT_NOFILE))
            avio_closep(&f->pb);
        avformat_free_context(f);
    }
};

// A custom I/O context with the buffer it allocated.
struct IoContextFree {
    void operator()(AVIOContext* io) const noexcept
    {
        if (io)
            av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoFree>;
using InputFormatPtr = std::unique_ptr<AVFormatContext, InputFormatClose>;
using OutputFormatPtr = std::unique_ptr<AVFormatContext, OutputFormatFree>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextFree>;

// Allocators that throw std::bad_alloc instead of handing back null.
FramePtr allocFrame();
PacketPtr allocPacket();

}  // namespace tarvo::ffmpeg
