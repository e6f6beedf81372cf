/*
 * Starts sound servers and a player as child processes for the tests, tells beforehand whether
 * what they need is there, and writes WAV files to play. A private server lives in a temporary
 * runtime folder of its own: its processes get environment variables that point there, and startup
 * goes on once a Unix socket in that folder accepts a connection. Readiness is found by polling,
 * with a limit of 10 seconds per wait, and failures are thrown as runtime_error. Processes are
 * killed and reaped before their folder is removed.
 */
#include "PulseServers.h"

#include "support/Spawn.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvo::test {

namespace fs = std::filesystem;

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name))
{
    // The old value is copied before the change, since the pointer from getenv may not outlive a
    // setenv. Scopes of one variable must end newest first.
    if (const char* old = std::getenv(name_.c_str()))
        previous_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

TemporaryFolder::TemporaryFolder()
{
    std::string pattern = (fs::temp_directory_path() / "tarvo-pulse.XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so the buffer must be writable and holds
    // the real path afterwards.
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

ChildProcess::ChildProcess(const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment,
                           const fs::path& log)
{
    const int output = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (output < 0)
        throw std::runtime_error("cannot write " + log.string() + ": " + std::strerror(errno));
    // The parent closes its copy of the log's descriptor whether or not the spawn works. The
    // destructor does not run for a constructor that throws, so the failing path has to do it
    // here.
    try {
        pid_ = spawnProgram(arguments, environment, output);
    } catch (...) {
        ::close(output);
        throw;
    }
    ::close(output);
}

ChildProcess::~ChildProcess() { kill(); }

bool ChildProcess::running()
{
    if (pid_ <= 0)
        return false;
    int status = 0;
    // WNOHANG makes waitpid return 0 at once while the child lives; the child's pid comes back
    // when it has ended, and that call also reaps it. From then on the system may give the number
    // to another process, so pid_ is dropped and kill() cannot hit a stranger.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::kill()
{
    // Makes a second call, or one after running() has seen the end, do nothing. It also keeps -1
    // from reaching ::kill, where it means every process the user may signal.
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

namespace {

// Tries a real connection, because a socket file can exist with nobody listening, for instance
// after its server was killed.
bool acceptsConnections(const fs::path& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socketPath.string();
    // On Linux sun_path has 108 bytes with the terminating zero: 107 characters fit, 108 are
    // refused rather than cut to another path.
    if (text.size() >= sizeof(address.sun_path))
        return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

std::string contentsOf(const fs::path& file)
{
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<std::string> sharedServerMissing()
{
    if (const char* server = std::getenv("PULSE_SERVER"); server && *server)
        return std::nullopt;  // somebody chose a server: the tests use it
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime)
        return "no XDG_RUNTIME_DIR, so no PulseAudio server; ./scripts/test starts one";
    if (!acceptsConnections(fs::path(runtime) / "pulse" / "native"))
        return "no PulseAudio server at $XDG_RUNTIME_DIR/pulse/native; ./scripts/test starts one";
    return std::nullopt;
}

bool haveProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && ::access((fs::path(folder) / name).c_str(), X_OK) == 0)
            return true;
    return false;
}

const char* nameOf(SoundServer server) { return server == SoundServer::pipewire ? "pipewire" : "pulseaudio"; }

void PrintTo(SoundServer server, std::ostream* os) { *os << nameOf(server); }

std::optional<std::string> privateServerMissing(SoundServer server)
{
    const std::vector<std::string> programs =
        server == SoundServer::pipewire
            ? std::vector<std::string>{"pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon", "pactl"}
            : std::vector<std::string>{"pulseaudio", "pactl"};
    for (const auto& program : programs)
        if (!haveProgram(program))
            return program + " is not installed (./scripts/setup installs it)";
    return std::nullopt;
}

namespace {

// The output of a shell command and whether it succeeded.
std::pair<bool, std::string> runShell(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return {false, "popen failed"};
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        output += buffer;
    return {::pclose(pipe) == 0, output};
}

}  // namespace

// If a start step throws, this class's destructor does not run, but the members already built are
// destroyed, so processes started until then are killed and the folder goes too.
PrivatePulseServer::PrivatePulseServer(const std::vector<std::string>& modules, SoundServer kind)
{
    if (const auto missing = privateServerMissing(kind))
        throw std::runtime_error(*missing);
    if (kind == SoundServer::pipewire)
        startPipeWire(modules);
    else
        startPulseAudio(modules);
}

PrivatePulseServer::~PrivatePulseServer() { kill(); }

void PrivatePulseServer::kill()
{
    // Newest first, so that clients go before the servers they depend on. The killed entries stay
    // in the list with pid -1: processIds() then finds none, and the destructor's second call does
    // nothing.
    for (auto process = processes_.rbegin(); process != processes_.rend(); ++process)
        (*process)->kill();
}

std::vector<pid_t> PrivatePulseServer::processIds() const
{
    std::vector<pid_t> ids;
    for (const auto& process : processes_)
        if (process->pid() > 0)
            ids.push_back(process->pid());
    return ids;
}

void PrivatePulseServer::awaitSocket(const fs::path& socketPath, const fs::path& log)
{
    // The servers say nothing when they are ready; their socket answering is the sign.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The socket is tried before the clock is looked at, so there is at least one attempt.
    // Checking the processes started so far ends the wait early when one of them dies, instead of
    // using up the 10 seconds.
    while (!acceptsConnections(socketPath)) {
        for (const auto& process : processes_)
            if (!process->running())
                throw std::runtime_error("a process of the private sound server exited:\n" + contentsOf(log));
        if (std::chrono::steady_clock::now() > giveUp)
            throw std::runtime_error("the private sound server did not open " + socketPath.string() + ":\n" +
                                     contentsOf(log));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PrivatePulseServer::startPulseAudio(const std::vector<std::string>& modules)
{
    // Staying in the foreground keeps the spawned pid that of the server itself, which kill()
    // relies on. With -n the default startup script is not read, so only the modules listed here
    // are loaded, and the idle time of -1 stops the server from leaving when no client is
    // connected.
    std::vector<std::string> arguments{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                                       "--use-pid-file=no", "--log-target=stderr"};
    for (const auto& module : modules)
        arguments.push_back("--load=" + module);
    // Loaded last: once this module's socket answers, the test's own modules have had their turn.
    arguments.push_back("--load=module-native-protocol-unix");
    const fs::path log = runtime_.path() / "pulse.log";
    processes_.push_back(std::make_unique<ChildProcess>(
        arguments, std::vector<std::pair<std::string, std::string>>{{"XDG_RUNTIME_DIR", runtime_.path()}}, log));
    awaitSocket(runtime_.path() / "pulse" / "native", log);
}

void PrivatePulseServer::startPipeWire(const std::vector<std::string>& modules)
{
    const fs::path& folder = runtime_.path();
    // WirePlumber's own settings: no hardware monitors, so a developer's sound card is never
    // opened (or taken from their desktop) by a test.
    fs::create_directories(folder / "config" / "wireplumber" / "main.lua.d");
    fs::create_directories(folder / "config" / "wireplumber" / "bluetooth.lua.d");
    std::ofstream(folder / "config" / "wireplumber" / "main.lua.d" / "60-tarvo-test.lua")
        << "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n";
    std::ofstream(folder / "config" / "wireplumber" / "bluetooth.lua.d" / "60-tarvo-test.lua")
        << "bluez_monitor.enabled = false\n";

    const std::string bus = "unix:path=" + (folder / "bus").string();
    // Home, configuration and state all point into the temporary folder, so the user's own
    // settings are not picked up and a choice stored by a test goes away with the folder.
    const std::vector<std::pair<std::string, std::string>> environment{
        {"XDG_RUNTIME_DIR", folder},
        {"PIPEWIRE_RUNTIME_DIR", folder},
        {"HOME", folder},
        {"XDG_CONFIG_HOME", folder / "config"},
        {"XDG_STATE_HOME", folder / "state"},
        {"DBUS_SESSION_BUS_ADDRESS", bus},
    };
    const fs::path log = folder / "pipewire.log";
    // WirePlumber does not start without a session bus.
    processes_.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"dbus-daemon", "--session", "--address=" + bus, "--nofork", "--nopidfile"},
        environment, folder / "dbus.log"));
    awaitSocket(folder / "bus", folder / "dbus.log");
    processes_.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire"}, environment, log));
    awaitSocket(folder / "pipewire-0", log);
    processes_.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{"wireplumber"}, environment, folder / "wireplumber.log"));
    processes_.push_back(
        std::make_unique<ChildProcess>(std::vector<std::string>{"pipewire-pulse"}, environment, folder / "pulse.log"));
    awaitSocket(folder / "pulse" / "native", folder / "pulse.log");

    // The assignment in front holds for that one pactl command, so a PULSE_SERVER in the test's
    // environment neither matters nor changes.
    const std::string pactl = "PULSE_SERVER=" + address() + " pactl ";
    for (const auto& module : modules)
        if (const auto [ok, output] = runShell(pactl + "load-module " + module); !ok)
            throw std::runtime_error("pipewire-pulse did not load " + module + ": " + output);
    // The default output is WirePlumber's to choose (and to store a choice the test makes): until
    // it has joined, the server names only a placeholder.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        const auto [ok, sink] = runShell(pactl + "get-default-sink");
        if (ok && !sink.empty() && sink.front() != '@')
            break;
        if (std::chrono::steady_clock::now() > giveUp)
            throw std::runtime_error("WirePlumber chose no default output in 10 s:\n" +
                                     contentsOf(folder / "wireplumber.log"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string PrivatePulseServer::address() const
{
    return "unix:" + (runtime_.path() / "pulse" / "native").string();
}

std::unique_ptr<ChildProcess> startPlayer(const fs::path& file, const std::vector<std::string>& options,
                                          const fs::path& log)
{
    std::vector<std::string> arguments{"paplay"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(file.string());
    // Nothing is added to the environment: paplay and the pactl calls below both inherit
    // PULSE_SERVER from this process and so reach the same server.
    auto player = std::make_unique<ChildProcess>(arguments, std::vector<std::pair<std::string, std::string>>{}, log);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::string streams;
        if (FILE* list = ::popen("pactl list short sink-inputs", "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, list))
                streams += buffer;
            ::pclose(list);
        }
        // Any playback stream on the server counts as the player's, so none may be there before
        // the call.
        if (!streams.empty())
            return player;
        if (!player->running())
            throw std::runtime_error("paplay ended before it played:\n" + contentsOf(log));
        if (std::chrono::steady_clock::now() > giveUp)
            throw std::runtime_error("the sound server did not get paplay's stream in 10 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server says nothing when a stream joins
    }
}

namespace {

// A 48 kHz stereo 16-bit WAV file, the same value in both channels; `value` in [-1, 1] per frame.
template <class Value>
void writeWav(const fs::path& file, double seconds, Value value)
{
    constexpr uint32_t kRate = 48000;
    constexpr uint16_t kChannels = 2;
    constexpr uint16_t kBits = 16;
    const auto frames = static_cast<uint32_t>(seconds * kRate);
    const uint32_t dataBytes = frames * kChannels * (kBits / 8);

    std::ofstream out(file, std::ios::binary);
    auto put32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };  // little endian host
    auto put16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The size counts what follows this field: 4 bytes of WAVE, 24 of the format chunk and 8 of
    // the data chunk's header make 36, plus the samples.
    put32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1);  // PCM
    put16(kChannels);
    put32(kRate);
    put32(kRate * kChannels * (kBits / 8));
    put16(kChannels * (kBits / 8));
    put16(kBits);
    out.write("data", 4);
    put32(dataBytes);
    for (uint32_t f = 0; f < frames; ++f) {
        // Clamping first keeps an out-of-range value from wrapping in 16 bits. Scaling by 32767
        // keeps both signs alike: 1.0 gives 32767, -1.0 gives -32767 and 0.5 gives 16384, rounded
        // from 16383.5.
        const auto sample = static_cast<int16_t>(std::lround(32767.0 * std::clamp(value(f), -1.0, 1.0)));
        put16(static_cast<uint16_t>(sample));
        put16(static_cast<uint16_t>(sample));
    }
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

}  // namespace

void writeToneWav(const fs::path& file, double hertz, double seconds)
{
    // The phase comes from the frame number, so no rounding error adds up. The 48000 must match
    // kRate in writeWav.
    writeWav(file, seconds, [&](uint32_t f) { return 0.5 * std::sin(2 * M_PI * hertz * f / 48000); });
}

void writeNoiseWav(const fs::path& file, double seconds, uint32_t seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> level(-0.5, 0.5);
    // The frame number is not used: writeWav asks once per frame, in order, so a seed gives the
    // same samples again.
    writeWav(file, seconds, [&](uint32_t) { return level(random); });
}

}  // namespace tarvo::test
