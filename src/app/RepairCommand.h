#pragma once

#include <string>
#include <vector>

namespace tarvo::cli {

// `tarvo-capture repair FILE...`: finishes recordings a killed recorder left, one line per
// file. 0 when every file is now a finished recording, 1 otherwise.
int repair(const std::vector<std::string>& files);

}  // namespace tarvo::cli
