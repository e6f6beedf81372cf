#pragma once

#include <span>

namespace tarvo::cli {

// `tarvo-capture list`, `tarvo-capture record [...]` and `--help`: the same Recorder as the
// window, driven from a terminal.
bool isCommand(std::span<char* const> arguments);
// Runs the command with a QCoreApplication of its own; returns the process's exit status.
int run(int argc, char** argv);

}  // namespace tarvo::cli
