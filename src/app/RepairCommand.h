#pragma once

#include "platform/RecordingRepair.h"

#include <string>
#include <vector>

namespace tarvo::cli {

// `tarvo-capture repair FILE...`: finishes recordings a killed recorder left, one line per
// file, each by `repairOne`. 0 when every file is now a finished recording, 1 otherwise.
int repair(const std::vector<std::string>& files, const RecordingRepairer& repairOne);

}  // namespace tarvo::cli
