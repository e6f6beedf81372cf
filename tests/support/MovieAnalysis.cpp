/*
 * Turns a movie file into numbers that a test can compare. Two readers pull decoded samples one
 * after another, pictures as BGRA bytes and sound as float PCM, and throw std::runtime_error when
 * the track is missing or the read breaks off. toneLevel and dominantFrequency both rest on
 * levelAt, which measures one frequency in a span of samples, while soundOnsets needs a whole
 * Sound to turn sample positions into times. flashOnsets joins picture reading and measuring: it
 * runs through the pictures and applies meanLevel to the middle of each.
 */
#include "MovieAnalysis.h"

#include "platform/AssetReader.h"
#include "platform/Error.h"
#include "platform/ffmpeg/FFmpegServices.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvo::test {

namespace {

[[noreturn]] void unreadable(const std::filesystem::path& file, const std::string& why)
{
    throw std::runtime_error(file.string() + ": " + why);
}

}  // namespace

void forEachPicture(const std::filesystem::path& file,
                    const std::function<void(double seconds, const PixelBuffer& picture)>& visit)
{
    const auto asset = ffmpeg::openAsset(file);
    const auto tracks = asset->videoTracks();
    if (tracks.empty())
        unreadable(file, "no video track");
    auto reader = ffmpeg::makeAssetReader(asset);
    reader->addTrackOutput(tracks.front(), AssetReader::OutputFormat::bgra32);
    if (!reader->startReading())
        unreadable(file, describe(reader->error()));
    while (auto sample = reader->copyNextSampleBuffer())
        visit(sample->presentationTime().seconds(), *sample->imageBuffer());
    // A null sample ends the loop at the end of the track and on a read error alike, so only the
    // status tells them apart. By then `visit` has already seen the pictures before the error.
    if (reader->status() != AssetReader::Status::completed)
        unreadable(file, describe(reader->error()));
}

Sound readSound(const std::filesystem::path& file, std::size_t track)
{
    Sound sound;
    const auto asset = ffmpeg::openAsset(file);
    const auto tracks = asset->audioTracks();
    if (tracks.size() <= track)
        unreadable(file, "no audio track " + std::to_string(track));
    auto reader = ffmpeg::makeAssetReader(asset);
    reader->addTrackOutput(tracks[track], AssetReader::OutputFormat::linearPCM);
    if (!reader->startReading())
        unreadable(file, describe(reader->error()));
    bool first = true;
    while (auto sample = reader->copyNextSampleBuffer()) {
        const auto& block = sample->audioBlock();
        if (!block)
            continue;
        if (first) {
            sound.startSeconds = sample->presentationTime().seconds();
            sound.rate = static_cast<int>(block->description.sampleRate);
            first = false;
        }
        const std::size_t stride = block->description.bytesPerFrame;
        // Samples of one frame lie side by side, so a step of one frame stays on the first
        // channel: with 8-byte stereo frames the reads are at bytes 0, 8, 16.
        for (std::size_t at = 0; at + sizeof(float) <= block->bytes.size(); at += stride) {
            float value = 0;
            std::memcpy(&value, &block->bytes[at], sizeof value);
            sound.left.push_back(value);
        }
    }
    if (reader->status() != AssetReader::Status::completed)
        unreadable(file, describe(reader->error()));
    return sound;
}

// For a sine of amplitude A over N samples the magnitude is about A * N / 2, so doubling it and
// dividing by N gives A back: 600 over 2400 samples is 0.5.
double levelAt(std::span<const float> samples, double hertz, int rate)
{
    // Goertzel: one frequency without a whole transform.
    const double coefficient = 2 * std::cos(2 * M_PI * hertz / rate);
    double s1 = 0;
    double s2 = 0;
    for (const float v : samples) {
        const double s0 = v + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    // Rounding can leave `power` slightly below zero, and its square root would then be NaN.
    return samples.empty() ? 0 : 2 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(samples.size());
}

double toneLevel(std::span<const float> samples, double hertz, int rate)
{
    // 48000 / 20 is 2400 samples. A rate under 20 gives 0, and the `window > 0` test then keeps
    // the loop below from running without moving on.
    const auto window = static_cast<std::size_t>(rate / 20);
    std::vector<double> levels;
    for (std::size_t at = 0; window > 0 && at + window <= samples.size(); at += window)
        levels.push_back(levelAt(samples.subspan(at, window), hertz, rate));
    // Sound shorter than one window is measured in one piece.
    if (levels.empty())
        return levelAt(samples, hertz, rate);
    // With an even count this is the upper of the two middle levels: index 2 of 4.
    const auto middle = levels.begin() + static_cast<std::ptrdiff_t>(levels.size() / 2);
    std::nth_element(levels.begin(), middle, levels.end());
    return *middle;
}

double dominantFrequency(std::span<const float> samples, int rate)
{
    double best = 0;
    // Below any real level, so the first candidate is taken. A tie keeps the lower frequency, and
    // empty samples, at level 0 throughout, give 100.
    double bestLevel = -1;
    for (double hertz = 100; hertz <= 2000; hertz += 5) {
        if (const double level = levelAt(samples, hertz, rate); level > bestLevel) {
            bestLevel = level;
            best = hertz;
        }
    }
    return best;
}

std::vector<double> soundOnsets(const Sound& sound, float threshold, double quietSeconds)
{
    std::vector<double> onsets;
    const auto quietSamples = static_cast<std::size_t>(quietSeconds * sound.rate);
    std::size_t quietRun = quietSamples;  // the start counts as quiet
    for (std::size_t i = 0; i < sound.left.size(); ++i) {
        if (std::abs(sound.left[i]) < threshold) {
            ++quietRun;
            continue;
        }
        // A tone also dips under the threshold at its zero crossings. Those runs are short, so
        // they start no new onset as long as `quietSeconds` is longer than them: 0.5 s at 48000 Hz
        // asks for 24000 quiet samples in a row.
        if (quietRun >= quietSamples)
            onsets.push_back(sound.timeOf(i));
        quietRun = 0;
    }
    return onsets;
}

std::vector<double> flashOnsets(const std::filesystem::path& file, int fps)
{
    std::vector<double> flashes;
    bool lit = false;
    forEachPicture(file, [&](double at, const PixelBuffer& p) {
        // A 64 by 64 square, at 288 to 351 across in a picture 640 wide. The picture must be at
        // least 64 pixels each way.
        const bool on = meanLevel(p, p.width() / 2 - 32, p.height() / 2 - 32, 64, 64) > 128;
        // Only the change from dark to lit counts, so a flash that spans several pictures is
        // listed once. At 50 fps, a first lit picture at 1.00 s gives 0.99.
        if (on && !lit)
            flashes.push_back(at - 0.5 / fps);
        lit = on;
    });
    return flashes;
}

// The rectangle must lie inside the picture and must not be empty, since the sum is divided by its
// area. The fourth byte of each pixel is left out.
double meanLevel(const PixelBuffer& picture, int x, int y, int width, int height)
{
    double sum = 0;
    for (int row = y; row < y + height; ++row) {
        const uint8_t* p = picture.row(row) + static_cast<std::size_t>(x) * 4;
        for (int col = 0; col < width; ++col, p += 4)
            sum += p[0] + p[1] + p[2];
    }
    return sum / (3.0 * width * height);
}

uint32_t rgbAt(const PixelBuffer& picture, int x, int y)
{
    // Bytes are stored blue first: 10 20 30 in hex becomes 0x302010.
    const uint8_t* p = picture.row(y) + static_cast<std::size_t>(x) * 4;
    return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

}  // namespace tarvo::test
