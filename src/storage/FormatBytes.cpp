#include "storage/FormatBytes.h"

#include <string>

namespace tarvo {

namespace {

// A count of tenths or hundredths (`decimals` 1 or 2, always at least 10 of them here)
// written with its decimal point.
std::string fixedPoint(uint64_t scaled, int decimals)
{
    std::string digits = std::to_string(scaled);
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, '.');
    return digits;
}

}  // namespace

std::string formatBytes(int64_t bytes)
{
    // The magnitude in unsigned arithmetic, so that INT64_MIN has one too.
    const bool negative = bytes < 0;
    const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
    const std::string sign = negative ? "-" : "";

    // Each unit is used while its rounded value stays below 1000, so 999,999 bytes read
    // "1.0 MB", never "1000 kB". Rounding is half up; the sums cannot overflow 64 bits.
    const uint64_t kilobytes = (magnitude + 500) / 1000;
    if (kilobytes < 1000) {
        const uint64_t shown = (magnitude > 0 && kilobytes == 0) ? 1 : kilobytes;
        return sign + std::to_string(shown) + " kB";
    }
    const uint64_t megabyteTenths = (magnitude + 50'000) / 100'000;
    if (megabyteTenths < 10'000)
        return sign + fixedPoint(megabyteTenths, 1) + " MB";
    const uint64_t gigabyteHundredths = (magnitude + 5'000'000) / 10'000'000;
    return sign + fixedPoint(gigabyteHundredths, 2) + " GB";
}

}  // namespace tarvo
