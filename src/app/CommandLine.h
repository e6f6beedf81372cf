#pragma once

#include <span>
#include <string>
#include <vector>

namespace tarvo::cli {

// `tarvo-capture list`, `tarvo-capture record [...]` and `--help`: the same Recorder as the
// window, driven from a terminal.
bool isCommand(std::span<char* const> arguments);
// The main window takes no arguments but Qt's own (already removed from `remaining`) and
// "--self-test": anything else, a misspelt command say, is refused with the usage (exit
// status 2) rather than silently opening the window. Returns 0 when the window may open.
int refuseWindowArguments(const std::vector<std::string>& remaining);
// Runs the command with a QCoreApplication of its own; returns the process's exit status.
int run(int argc, char** argv);

}  // namespace tarvo::cli
