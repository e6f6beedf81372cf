#pragma once

#include <cstdint>
#include <string>

namespace tarvo {

// A byte count as people read file sizes: decimal multiples of 1000, only kB, MB and GB.
// kB in whole numbers, MB with one decimal, GB with two ("15.7 MB"). A non-zero count never
// reads as zero: 1 to 999 bytes show as "1 kB".
std::string formatBytes(int64_t bytes);

}  // namespace tarvo
