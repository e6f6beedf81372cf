/*
 * Decodes a written movie from start to end and reduces it to sizes, counts and its last picture,
 * which tests can compare with what was recorded. readMovie drains picture and sound through
 * separate readers, and the colour helpers can then judge the picture it kept. droppedIn stands
 * apart and works on notice text alone.
 */
#include "session/MovieFile.h"

#include "platform/AssetReader.h"
#include "platform/Error.h"
#include "platform/ffmpeg/FFmpegServices.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tarvo::test {

MovieFacts readMovie(const std::filesystem::path& file)
{
    MovieFacts facts;
    const auto asset = ffmpeg::openAsset(file);
    facts.durationSeconds = asset->duration().seconds();
    const auto video = asset->videoTracks();
    const auto audio = asset->audioTracks();
    facts.videoTracks = video.size();
    facts.audioTracks = audio.size();
    if (!video.empty()) {
        facts.width = static_cast<int>(video.front().naturalWidth);
        facts.height = static_cast<int>(video.front().naturalHeight);
        auto reader = ffmpeg::makeAssetReader(asset);
        reader->addTrackOutput(video.front(), AssetReader::OutputFormat::bgra32);
        EXPECT_TRUE(reader->startReading()) << describe(reader->error());
        while (auto sample = reader->copyNextSampleBuffer()) {
            ++facts.videoFrames;
            // Each sample replaces the one before, so the last picture remains after the loop.
            facts.lastPicture = sample->imageBuffer();
        }
        // The loop ends whenever no sample comes back, so the status is what tells the end of the
        // track from a failed read.
        EXPECT_EQ(reader->status(), AssetReader::Status::completed) << describe(reader->error());
    }
    if (!audio.empty()) {
        auto reader = ffmpeg::makeAssetReader(asset);
        reader->addTrackOutput(audio.front(), AssetReader::OutputFormat::linearPCM);
        EXPECT_TRUE(reader->startReading()) << describe(reader->error());
        while (auto sample = reader->copyNextSampleBuffer()) {
            if (sample->audioBlock())
                facts.audioFrames += sample->audioBlock()->frameCount();
        }
        EXPECT_EQ(reader->status(), AssetReader::Status::completed) << describe(reader->error());
    }
    return facts;
}

ScriptedCaptureService::Colour lowerHalfColour(const PixelBuffer& picture)
{
    // Summed in the byte order of the pixels: blue, green, red. The fourth byte is left out.
    int64_t sums[3] = {0, 0, 0};
    int64_t count = 0;
    for (int y = picture.height() / 2; y < picture.height(); ++y) {
        const uint8_t* row = picture.row(y);
        for (int x = 0; x < picture.width(); ++x) {
            for (int c = 0; c < 3; ++c)
                sums[c] += row[4 * x + c];
            ++count;
        }
    }
    // A picture without pixels would otherwise divide by zero.
    if (count == 0)
        return {};
    return {static_cast<int>(sums[0] / count), static_cast<int>(sums[1] / count), static_cast<int>(sums[2] / count)};
}

bool closeColours(const ScriptedCaptureService::Colour& a, const ScriptedCaptureService::Colour& b, int tolerance)
{
    return std::abs(a.blue - b.blue) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
           std::abs(a.red - b.red) <= tolerance;
}

int64_t droppedIn(const std::string& notice)
{
    // Other parts in brackets (a sound stall) may follow the drops.
    const std::string open = "（";
    const auto drops = notice.find(" 帧丢弃");
    // Searches backwards from the drop text for the nearest bracket, so earlier brackets in the
    // notice do not matter. In "（3 帧丢弃", stoll starts after the bracket and stops at the space,
    // giving 3.
    const auto at = drops == std::string::npos ? std::string::npos : notice.rfind(open, drops);
    if (at == std::string::npos)
        return 0;
    return std::stoll(notice.substr(at + open.size()));
}

}  // namespace tarvo::test
