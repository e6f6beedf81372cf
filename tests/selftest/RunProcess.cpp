/*
 * Starts a program, waits for it and hands back its exit status with everything it wrote. An
 * Environment begins as a copy of this process's variables, takes edits, and is flattened to
 * "name=value" strings when runProcess builds the child's argument and environment arrays. After
 * the fork the child points its standard streams at two files in a fresh scratch folder and
 * executes the program. The parent reaps it first and only then reads those files, so the text is
 * complete.
 */
#include "RunProcess.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tarvo::test {

namespace fs = std::filesystem;

// The variables are copied at construction, so a later change to this process's environment does
// not show in an existing object.
Environment::Environment()
{
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const auto equals = text.find('=');
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c"; an entry
        // without '=' is left out.
        if (equals != std::string::npos)
            values_[text.substr(0, equals)] = text.substr(equals + 1);
    }
}

Environment& Environment::set(const std::string& name, const std::string& value)
{
    values_[name] = value;
    return *this;
}

Environment& Environment::unset(const std::string& name)
{
    values_.erase(name);
    return *this;
}

std::vector<std::string> Environment::entries() const
{
    std::vector<std::string> list;
    for (const auto& [name, value] : values_)
        list.push_back(name + "=" + value);
    return list;
}

namespace {

std::string readAll(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

ProcessResult runProcess(const fs::path& program, const std::vector<std::string>& arguments,
                         const Environment& environment)
{
    std::string scratch = (fs::temp_directory_path() / "tarvo-run-XXXXXX").string();
    if (!::mkdtemp(scratch.data()))
        throw std::runtime_error("mkdtemp failed");
    const fs::path outFile = fs::path(scratch) / "out";
    const fs::path errFile = fs::path(scratch) / "err";

    std::vector<std::string> argStorage{program.string()};
    argStorage.insert(argStorage.end(), arguments.begin(), arguments.end());
    // These pointers lead into argStorage, which must stay unchanged until the exec; the same
    // holds for envp and envStorage.
    std::vector<char*> argv;
    for (auto& a : argStorage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStorage = environment.entries();
    std::vector<char*> envp;
    for (auto& e : envStorage)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Empties this process's output buffers, so the child starts with no pending copy of that
    // text.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = ::open("/dev/null", O_RDONLY);
        // The parent sees 126 when a stream cannot be opened and 127 when the exec fails, as
        // ordinary exit statuses.
        if (out < 0 || err < 0 || in < 0)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    // A signal may interrupt the wait with EINTR, which only means waiting again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }

    ProcessResult result;
    result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readAll(outFile);
    result.err = readAll(errFile);
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return result;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final line break adds no empty line, but an inner one counts: "a\n\nb\n" gives "a", "" and
    // "b".
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

}  // namespace tarvo::test
