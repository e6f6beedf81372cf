#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvo::test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts `arguments` (the program is looked up in PATH) with this process's environment and
// `environment` on top of it, standard input from /dev/null, standard output and error to
// `outputFd` (-1: /dev/null) and, when `extraFd` is given, that descriptor as its number 3.
// Throws std::runtime_error naming the program when it cannot be started.
pid_t spawnProgram(const std::vector<std::string>& arguments, const Environment& environment = {},
                   int outputFd = -1, int extraFd = -1);

}  // namespace tarvo::test
