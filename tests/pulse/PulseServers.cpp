#include "PulseServers.h"

#include "support/Spawn.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarvo::test {

namespace fs = std::filesystem;

ScopedEnvironment::ScopedEnvironment(std::string name, std::optional<std::string> value) : name_(std::move(name))
{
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
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void ChildProcess::kill()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

namespace {

bool acceptsConnections(const fs::path& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = socketPath.string();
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

PrivatePulseServer::PrivatePulseServer(const std::vector<std::string>& modules)
{
    std::vector<std::string> arguments{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                                       "--use-pid-file=no", "--log-target=stderr"};
    for (const auto& module : modules)
        arguments.push_back("--load=" + module);
    arguments.push_back("--load=module-native-protocol-unix");
    const fs::path log = runtime_.path() / "pulse.log";
    daemon_.emplace(arguments, std::vector<std::pair<std::string, std::string>>{{"XDG_RUNTIME_DIR", runtime_.path()}},
                    log);

    // The daemon says nothing when it is ready; its socket answering is the sign.
    const fs::path socketPath = runtime_.path() / "pulse" / "native";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!acceptsConnections(socketPath)) {
        if (!daemon_->running())
            throw std::runtime_error("the private pulseaudio exited:\n" + contentsOf(log));
        if (std::chrono::steady_clock::now() > giveUp)
            throw std::runtime_error("the private pulseaudio did not open its socket:\n" + contentsOf(log));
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
        if (!streams.empty())
            return player;
        if (!player->running())
            throw std::runtime_error("paplay ended before it played:\n" + contentsOf(log));
        if (std::chrono::steady_clock::now() > giveUp)
            throw std::runtime_error("the sound server did not get paplay's stream in 10 s");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server says nothing when a stream joins
    }
}

void writeToneWav(const fs::path& file, double hertz, double seconds)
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
        const auto sample = static_cast<int16_t>(std::lround(16383.0 * std::sin(2 * M_PI * hertz * f / kRate)));
        put16(static_cast<uint16_t>(sample));
        put16(static_cast<uint16_t>(sample));
    }
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

}  // namespace tarvo::test
