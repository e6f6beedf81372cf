#pragma once

#include "platform/AssetWriter.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo {

// The encoding preset. One value fixes the codec, container, extension, bit rate rule,
// profile, colour tags and file layout of a recording.
class Quality {
public:
    enum Case { clear, compatible, editing };

    constexpr Quality(Case c) : case_(c) {}

    static constexpr std::array<Case, 3> allCases{clear, compatible, editing};

    // Only an exact raw value constructs a preset.
    static std::optional<Quality> fromRawValue(std::string_view rawValue);

    constexpr Case value() const { return case_; }
    std::string_view rawValue() const;
    std::string_view id() const { return rawValue(); }
    std::string_view title() const { return rawValue(); }
    std::string_view subtitle() const;
    std::optional<std::string_view> badge() const;
    std::string_view fileExtension() const;

    VideoCodec videoCodec() const;
    FileType fileType() const;
    bool optimizesForNetworkUse() const;
    // With two sound sources: the file also keeps each of them unmixed (for editing).
    bool keepsSourcesApart() const { return case_ == editing; }

    // Average video bit rate in bits per second: pixel rate × the preset's factor, at least 16 Mbit/s.
    int64_t bitRate(int64_t width, int64_t height, int64_t fps) const;

    VideoSettings videoSettings(int width, int height, int fps) const;
    static AudioSettings audioSettings();

    friend constexpr bool operator==(Quality a, Quality b) { return a.case_ == b.case_; }

private:
    Case case_;
};

}  // namespace tarvo
