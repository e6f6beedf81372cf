/*
 * Starts a program with the parent's environment plus the caller's changes, and with its standard
 * streams redirected. It returns without waiting, so the caller has to reap the process.
 */
#include "support/Spawn.h"

#include <fcntl.h>
#include <spawn.h>

#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace tarvo::test {

pid_t spawnProgram(const std::vector<std::string>& arguments, const Environment& environment, int outputFd,
                   int extraFd)
{
    if (arguments.empty())
        throw std::runtime_error("no program to start");
    // Keyed by name, so a caller's value replaces the inherited one instead of appearing beside
    // it.
    std::map<std::string, std::string> values;
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        // Split at the first equals sign: A=b=c gives the value b=c.
        if (const auto equals = text.find('='); equals != std::string::npos)
            values[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment)
        values[name] = value;
    std::vector<std::string> entries;
    for (const auto& [name, value] : values)
        entries.push_back(name + "=" + value);

    std::vector<char*> argv;
    for (const auto& a : arguments)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    // The pointers lead into the strings of entries, which must not grow or change from here until
    // the spawn.
    for (auto& e : entries)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in the order they are added.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (outputFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
        posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    if (extraFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, extraFd, 3);
    pid_t pid = -1;
    // The error number is returned, not left in errno. The actions are destroyed before the check
    // so that a throw does not leak them.
    const int result = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0)
        throw std::runtime_error("cannot start " + arguments.front() + ": " + std::strerror(result));
    return pid;
}

}  // namespace tarvo::test
