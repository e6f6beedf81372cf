#pragma once

#include <string>
#include <vector>

namespace tarvo::cli {

// `start`, `stop`, `pause`, `resume`, `toggle` and `status [--json] [--follow]`: the running
// recorder on the session bus, as a client. Prints the reason of a refusal once on standard
// error. Exit status: 0 done, 1 refused or nothing running, 2 wrong usage.
bool isControlVerb(const std::string& word);
int control(const std::string& verb, const std::vector<std::string>& args, const char* usage);

}  // namespace tarvo::cli
