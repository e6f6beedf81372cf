/*
 * Turns region text into a rectangle and back, trims a drawn rectangle to recordable pixels, and
 * words the refusals. Parsing checks only the form; whether the region fits a display is decided
 * separately by regionRefusal(), so an oversized but well-formed region gets a message about the
 * display instead of one about the form.
 */
#include "session/CaptureRegion.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace tarvo {

namespace {

// Far past any display, and still exact in a double, so that a region's sums cannot overflow:
// a larger number is held at this, and refused as not fitting the display rather than as
// malformed.
constexpr double kLargestNumber = 1e15;

std::optional<double> wholeNumber(std::string_view text)
{
    // Digits only: signs, spaces, decimal points and an empty part are refused here, so a parsed
    // region is never negative.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Twenty nines overflow 64 bits, and from_chars then leaves value untouched at 0, so the limit
    // is returned in its place.
    if (error == std::errc::result_out_of_range)
        return kLargestNumber;
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return std::min(static_cast<double>(value), kLargestNumber);
}

std::string pixels(double value) { return std::to_string(static_cast<long long>(value)); }

std::string displaySize(int width, int height)
{
    return "显示器为 " + std::to_string(width) + "×" + std::to_string(height) + " 像素";
}

}  // namespace

std::optional<Rect> parseRegion(std::string_view text)
{
    const auto firstComma = text.find(',');
    if (firstComma == std::string_view::npos)
        return std::nullopt;
    const auto secondComma = text.find(',', firstComma + 1);
    if (secondComma == std::string_view::npos)
        return std::nullopt;
    // For "10,20,640x480" the commas are at 2 and 5, which leaves "640x480". A third comma or a
    // second "x" ends up inside a number and is refused there.
    const std::string_view size = text.substr(secondComma + 1);
    std::size_t times = size.find('x');
    std::size_t timesLength = 1;
    if (times == std::string_view::npos) {
        times = size.find("×");
        // The sign takes more than one byte in UTF-8, so its length is measured for the height to
        // start after it.
        timesLength = std::string_view("×").size();
    }
    if (times == std::string_view::npos)
        return std::nullopt;
    const auto x = wholeNumber(text.substr(0, firstComma));
    const auto y = wholeNumber(text.substr(firstComma + 1, secondComma - firstComma - 1));
    const auto width = wholeNumber(size.substr(0, times));
    const auto height = wholeNumber(size.substr(times + timesLength));
    if (!x || !y || !width || !height)
        return std::nullopt;
    return Rect{*x, *y, *width, *height};
}

std::string regionText(const Rect& region)
{
    return pixels(region.x) + "," + pixels(region.y) + "," + pixels(region.width) + "x" + pixels(region.height);
}


Rect recordableRegion(const Rect& drawn)
{
    // Infinity and NaN become 0; a region whose width or height was one of these is then refused
    // as too small.
    const auto whole = [](double value) { return std::isfinite(value) ? std::floor(value) : 0.0; };
    const double width = whole(drawn.width);
    const double height = whole(drawn.height);
    // Position and size are both rounded down, so the right and bottom edges never pass those
    // drawn: 10.7,20.2 with 641.9x481 gives 10,20,640x480.
    return Rect{whole(drawn.x), whole(drawn.y), width - std::fmod(width, 2.0), height - std::fmod(height, 2.0)};
}

std::optional<std::string> regionRefusal(const Rect& region, int width, int height)
{
    const std::string display = displaySize(width, height);
    if (region.width < kMinimumRegionPixels || region.height < kMinimumRegionPixels)
        return "区域至少要 " + std::to_string(kMinimumRegionPixels) + "×" + std::to_string(kMinimumRegionPixels)
            + " 像素（" + display + "）";
    // Tested before the position, since a region larger than the display fits nowhere on it.
    if (region.width > width || region.height > height)
        return "区域 " + regionText(region) + " 比显示器还大（" + display + "）";
    // Touching the edge is allowed: on a 1920-wide display, 1280 wide at x = 640 fits, at x = 641
    // it does not.
    if (region.x < 0 || region.y < 0 || region.x + region.width > width || region.y + region.height > height)
        return "区域 " + regionText(region) + " 不在显示器范围内（" + display + "）";
    return std::nullopt;
}

std::string regionFormRefusal(int width, int height)
{
    std::string refusal = "需要 X,Y,宽x高 形式的像素值，例如 0,0,1280x720";
    if (width > 0 && height > 0)
        refusal += "（" + displaySize(width, height) + "）";
    return refusal;
}

}  // namespace tarvo
