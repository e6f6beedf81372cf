#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::test {

// The environment of a child process: this process's own, changed by set() and unset().
class Environment {
public:
    Environment();
    Environment& set(const std::string& name, const std::string& value);
    Environment& unset(const std::string& name);
    std::vector<std::string> entries() const;

private:
    std::map<std::string, std::string> values_;
};

struct ProcessResult {
    int exitStatus = -1;  // -1 when the process did not exit normally (signal)
    std::string out;
    std::string err;
};

// Runs `program` (a path, or a name looked up in PATH) with `arguments` and waits for it; stdout and stderr are collected through
// files, so a chatty child cannot block on a full pipe.
ProcessResult runProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const Environment& environment = {});

// The lines of a text, without their line breaks.
std::vector<std::string> linesOf(const std::string& text);

}  // namespace tarvo::test
