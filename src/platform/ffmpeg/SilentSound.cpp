/*
 * Feeds one silent frame repeatedly to a freshly opened AAC encoder and copies out the bytes of
 * the packets it returns, draining after each frame and once more at the end.
 */
#include "platform/ffmpeg/SilentSound.h"

#include "platform/Error.h"
#include "platform/ffmpeg/EncoderSetup.h"
#include "platform/ffmpeg/FFmpegError.h"

namespace tarvo::ffmpeg {

std::vector<std::vector<uint8_t>> silentAacPackets(int sampleRate, int channels, std::size_t count)
{
    AudioSettings settings;
    settings.sampleRate = sampleRate;
    settings.numberOfChannels = channels;
    const CodecContextPtr encoder = openAudioEncoder(settings, true);
    if (encoder->frame_size != kAacFrameSamples)
        throw PlatformError("声音编码器的帧长不符");

    FramePtr silence = allocFrame();
    silence->format = encoder->sample_fmt;
    silence->nb_samples = kAacFrameSamples;
    silence->sample_rate = sampleRate;
    avCheck(av_channel_layout_copy(&silence->ch_layout, &encoder->ch_layout), "静音编码");
    avCheck(av_frame_get_buffer(silence.get(), 0), "静音编码");
    avCheck(av_samples_set_silence(silence->data, 0, kAacFrameSamples, channels, encoder->sample_fmt), "静音编码");

    std::vector<std::vector<uint8_t>> packets;
    PacketPtr packet = allocPacket();
    // Takes packets until the encoder wants more input or is fully drained; both end the loop
    // normally, and other errors throw.
    auto receive = [&] {
        for (;;) {
            const int received = avcodec_receive_packet(encoder.get(), packet.get());
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return;
            avCheck(received, "静音编码");
            // The encoder's first packet is its start-up delay (priming): not a frame of its own.
            if (packet->pts >= 0 && packets.size() < count)
                packets.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet.get());
        }
    };
    for (std::size_t n = 0; n < count; ++n) {
        // Positions count samples, so the third frame (n = 2) starts at 2048; the silent samples
        // themselves are reused.
        silence->pts = int64_t(n) * kAacFrameSamples;
        avCheck(avcodec_send_frame(encoder.get(), silence.get()), "静音编码");
        receive();
    }
    // A null frame makes the encoder give up packets it still holds back; without it the tail
    // could be missing and the count check below would throw.
    avCheck(avcodec_send_frame(encoder.get(), nullptr), "静音编码");
    receive();
    if (packets.size() < count)
        throw PlatformError("静音编码没有得到足够的数据包");
    return packets;
}

}  // namespace tarvo::ffmpeg
