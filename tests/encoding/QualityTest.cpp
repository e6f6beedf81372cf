/*
 * Pins the recording presets to written-out expectations: their texts, codecs and containers, the
 * raw values that name them, their bit rates, and the encoder settings built from them. One table
 * holds a row per preset and is walked in step with the preset list. The video settings test takes
 * its expected bit rate from bitRate() itself, so the actual numbers are guarded by the bit rate
 * tests alone.
 */
#include "encoding/Quality.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

// One preset's expected row. The rows below are filled by position, so a field moved here has to
// move in each row as well.
struct PresetFacts {
    Quality::Case preset;
    std::string_view rawValue;
    std::string_view subtitle;
    std::optional<std::string_view> badge;
    std::string_view extension;
    VideoCodec codec;
    FileType fileType;
    bool network;
};

// The rows stand in the order of Quality::allCases, because the test compares the two lists index
// by index. The string views point at literals, which live as long as the program.
const std::vector<PresetFacts> kPresets = {
    {Quality::clear, "超清", "HEVC · 高码率，清晰与体积兼顾", "推荐", "mp4", VideoCodec::hevc, FileType::mpeg4, true},
    {Quality::compatible, "兼容", "H.264 · 便于分享和跨设备播放", std::nullopt, "mp4", VideoCodec::h264, FileType::mpeg4,
     true},
    {Quality::editing, "剪辑母版", "ProRes 422 · 适合剪辑软件，文件较大", std::nullopt, "mov",
     VideoCodec::proRes422, FileType::quickTimeMovie, false},
};

TEST(Quality, EveryPresetCarriesItsTableRow)
{
    // Fatal, because the loop uses an index into kPresets to read allCases; a shorter list would
    // be read past its end.
    ASSERT_EQ(Quality::allCases.size(), kPresets.size());
    for (std::size_t i = 0; i < kPresets.size(); ++i) {
        const PresetFacts& facts = kPresets[i];
        const Quality q(facts.preset);
        SCOPED_TRACE(std::string(facts.rawValue));
        EXPECT_EQ(Quality::allCases[i], facts.preset) << "listing order";
        EXPECT_EQ(q.rawValue(), facts.rawValue);
        EXPECT_EQ(q.id(), facts.rawValue);
        EXPECT_EQ(q.title(), facts.rawValue);
        EXPECT_EQ(q.subtitle(), facts.subtitle);
        EXPECT_EQ(q.badge(), facts.badge);
        EXPECT_EQ(q.fileExtension(), facts.extension);
        EXPECT_EQ(q.videoCodec(), facts.codec);
        EXPECT_EQ(q.fileType(), facts.fileType);
        EXPECT_EQ(q.optimizesForNetworkUse(), facts.network);
    }
}

// The match covers the whole string, byte for byte: added spaces, a newline, a prefix, the
// enumerator's name and the codec's name all give nullopt.
TEST(Quality, OnlyAnExactRawValueMakesAPreset)
{
    // The last case needs its explicit length. The two characters take 6 bytes in UTF-8 and the
    // NUL is the seventh; without the 7 the string would end before the NUL and be a valid raw
    // value.
    const std::vector<std::pair<std::string, std::optional<Quality>>> cases = {
        {"超清", Quality(Quality::clear)},
        {"兼容", Quality(Quality::compatible)},
        {"剪辑母版", Quality(Quality::editing)},
        {"", std::nullopt},
        {"超清 ", std::nullopt},
        {" 超清", std::nullopt},
        {"超", std::nullopt},
        {"clear", std::nullopt},
        {"HEVC", std::nullopt},
        {"hevc", std::nullopt},
        {"剪辑母版\n", std::nullopt},
        {std::string("超清\0", 7), std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE("\"" + text + "\"");
        EXPECT_EQ(Quality::fromRawValue(text), expected);
    }
}

// The expected rates are width × height × fps times 0.24 for clear and 0.36 for compatible, never
// below 16,000,000. At 1920x1080 and 30 fps the pixel rate is 62,208,000: clear would get
// 14,929,920 and is lifted to the floor, while compatible gets 22,394,880.
TEST(Quality, BitRateIsThePixelRateScaledWithAFloor)
{
    struct Case {
        int64_t width, height, fps, clear, compatible;
    };
    const std::vector<Case> cases = {
        {640, 360, 30, 16'000'000, 16'000'000},
        {1920, 1080, 30, 16'000'000, 22'394'880},
        {1920, 1080, 60, 29'859'840, 44'789'760},
        {2560, 1440, 60, 53'084'160, 79'626'240},
        {3024, 1964, 60, 85'523'558, 128'285'337},  // fractional products truncate
        {3840, 2160, 60, 119'439'360, 179'159'040},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.fps));
        EXPECT_EQ(Quality(Quality::clear).bitRate(c.width, c.height, c.fps), c.clear);
        EXPECT_EQ(Quality(Quality::compatible).bitRate(c.width, c.height, c.fps), c.compatible);
        // The editing preset answers with the same rate as compatible.
        EXPECT_EQ(Quality(Quality::editing).bitRate(c.width, c.height, c.fps), c.compatible);
    }
}

// A zero or negative pixel rate ends at the floor instead of giving the encoder a useless rate.
// Three negative arguments still make a negative product, so they land there too.
TEST(Quality, BitRateSurvivesArgumentsOutOfRange)
{
    const Quality q(Quality::compatible);
    EXPECT_EQ(q.bitRate(0, 0, 0), 16'000'000);
    EXPECT_EQ(q.bitRate(-1920, 1080, 60), 16'000'000);
    EXPECT_EQ(q.bitRate(-1920, -1080, -60), 16'000'000);
    // The product would wrap around in 64 bits; it is pinned instead, so it stays huge.
    EXPECT_GT(q.bitRate(int64_t{1} << 40, int64_t{1} << 40, 60), int64_t{1} << 60);
    // Same size but negative, so it must go to the floor and not be pinned at the high end.
    EXPECT_EQ(q.bitRate(int64_t{1} << 40, -(int64_t{1} << 40), 60), 16'000'000);
}

TEST(Quality, VideoSettingsFollowThePreset)
{
    const ColorProperties bt709{};
    // Two frame rates show that the key frame interval follows the rate: 60 frames at 30 fps and
    // 120 at 60 fps, both two seconds.
    for (int fps : {30, 60}) {
        SCOPED_TRACE(fps);
        const VideoSettings clear = Quality(Quality::clear).videoSettings(2560, 1440, fps);
        EXPECT_EQ(clear.codec, VideoCodec::hevc);
        EXPECT_EQ(clear.width, 2560);
        EXPECT_EQ(clear.height, 1440);
        EXPECT_EQ(clear.colorProperties, bt709);
        // Fatal, since the lines after it dereference the optional.
        ASSERT_TRUE(clear.compression.has_value());
        EXPECT_EQ(clear.compression->averageBitRate, Quality(Quality::clear).bitRate(2560, 1440, fps));
        EXPECT_EQ(clear.compression->expectedSourceFrameRate, fps);
        EXPECT_EQ(clear.compression->maxKeyFrameInterval, 2 * fps);
        // Without reordering, pictures leave the encoder in the order they went in.
        EXPECT_FALSE(clear.compression->allowFrameReordering);
        EXPECT_EQ(clear.compression->profileLevel, std::nullopt) << "HEVC takes no profile entry";

        const VideoSettings compatible = Quality(Quality::compatible).videoSettings(2560, 1440, fps);
        EXPECT_EQ(compatible.codec, VideoCodec::h264);
        ASSERT_TRUE(compatible.compression.has_value());
        EXPECT_EQ(compatible.compression->averageBitRate, Quality(Quality::compatible).bitRate(2560, 1440, fps));
        EXPECT_EQ(compatible.compression->maxKeyFrameInterval, 2 * fps);
        EXPECT_FALSE(compatible.compression->allowFrameReordering);
        EXPECT_EQ(compatible.compression->profileLevel, H264Profile::highAutoLevel);

        const VideoSettings editing = Quality(Quality::editing).videoSettings(2560, 1440, fps);
        EXPECT_EQ(editing.codec, VideoCodec::proRes422);
        EXPECT_EQ(editing.width, 2560);
        EXPECT_EQ(editing.height, 1440);
        EXPECT_EQ(editing.colorProperties, bt709);
        EXPECT_FALSE(editing.compression.has_value()) << "ProRes carries no bit rate even though bitRate() has one";
        EXPECT_EQ(editing.constantFrameRate, fps) << "editors want a constant frame rate";
        EXPECT_EQ(clear.constantFrameRate, std::nullopt);
        EXPECT_EQ(compatible.constantFrameRate, std::nullopt);
    }
}

// The sound settings are asked of the class and not of a preset, so they are the same whichever
// quality is chosen.
TEST(Quality, AudioIsStereoAacAt48kHz)
{
    const AudioSettings audio = Quality::audioSettings();
    EXPECT_EQ(audio.formatID, 0x61616320u);  // 'aac '
    EXPECT_EQ(audio.sampleRate, 48000);
    EXPECT_EQ(audio.numberOfChannels, 2);
    EXPECT_EQ(audio.encoderBitRate, 256000);
}

}  // namespace
}  // namespace tarvo
