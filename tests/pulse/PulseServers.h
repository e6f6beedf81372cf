#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::test {

// Sets (or, with nullopt, removes) an environment variable for a scope, then puts it back.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, std::optional<std::string> value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A fresh folder under the temporary directory, removed with its contents.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A program run in the background with this process's environment plus `environment`, its
// output in `log`; killed and reaped when it goes out of scope.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& arguments,
                 const std::vector<std::pair<std::string, std::string>>& environment,
                 const std::filesystem::path& log);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running();
    void kill();  // SIGKILL, then reaped
    pid_t pid() const { return pid_; }  // -1 once reaped

private:
    pid_t pid_ = -1;
};

// Why the PulseAudio server that scripts/test starts cannot be reached; nullopt when it can.
std::optional<std::string> sharedServerMissing();

// Whether a program can be found in PATH.
bool haveProgram(const std::string& name);

// The servers that speak PulseAudio's protocol on desktops: PulseAudio itself, and PipeWire
// with its PulseAudio server (what most current desktops run).
enum class SoundServer { pulseaudio, pipewire };
inline constexpr SoundServer kSoundServers[] = {SoundServer::pulseaudio, SoundServer::pipewire};
const char* nameOf(SoundServer server);
void PrintTo(SoundServer server, std::ostream* os);
// Why a private server of this kind cannot be started here (its programs are missing); nullopt
// when it can.
std::optional<std::string> privateServerMissing(SoundServer server);

// A sound server of the test's own, in its own runtime folder, with `modules` loaded (PipeWire:
// through its PulseAudio server, so the same module lines work on both): for tests that must
// take a server away, or that run against each kind. PipeWire runs with WirePlumber on a
// private session bus, and leaves any sound hardware of the machine alone.
class PrivatePulseServer {
public:
    explicit PrivatePulseServer(const std::vector<std::string>& modules, SoundServer kind = SoundServer::pulseaudio);
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // The value for PULSE_SERVER.
    std::string address() const;
    // Takes the whole server away at once (SIGKILL).
    void kill();
    // Every process of the server (PipeWire: its session bus and manager too), to count its work.
    std::vector<pid_t> processIds() const;

private:
    void startPulseAudio(const std::vector<std::string>& modules);
    void startPipeWire(const std::vector<std::string>& modules);
    void awaitSocket(const std::filesystem::path& socketPath, const std::filesystem::path& log);

    TemporaryFolder runtime_;
    std::vector<std::unique_ptr<ChildProcess>> processes_;  // in start order; killed newest first
};

// paplay playing `file` into the default output of the server the environment names, with
// its `options`; returns once the server has the player's stream. The player writes to `log`.
std::unique_ptr<ChildProcess> startPlayer(const std::filesystem::path& file, const std::vector<std::string>& options,
                                          const std::filesystem::path& log);

// A WAV file (48 kHz, stereo, 16-bit) with a sine tone of `hertz` at half of full scale.
void writeToneWav(const std::filesystem::path& file, double hertz, double seconds);
// Seeded white noise at half of full scale: no stretch of it looks like another.
void writeNoiseWav(const std::filesystem::path& file, double seconds, uint32_t seed);

}  // namespace tarvo::test
