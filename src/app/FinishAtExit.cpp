#include "app/FinishAtExit.h"

#include "session/Recorder.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace tarvo {

namespace {

using namespace std::chrono_literals;

// Finishing takes well under a second; a copy with the index first of a large file, a few.
constexpr auto kPatience = 10s;

std::atomic<Recorder*> guarded{nullptr};
std::thread::id mainThread;

void finishRecording()
{
    Recorder* recorder = guarded.exchange(nullptr);
    // The recorder is the main thread's; an exit() from another thread leaves it alone.
    if (recorder && std::this_thread::get_id() == mainThread)
        recorder->finishBeforeExit(kPatience);
}

}  // namespace

FinishAtExit::FinishAtExit(Recorder& recorder, QObject* parent)
    : QObject(parent)
{
    mainThread = std::this_thread::get_id();
    guarded.store(&recorder);
    // Registered once the first recording runs: exit() destroys what was set up after a
    // handler's registration before it runs the handler, and the writer's own statics are up
    // by then.
    connect(&recorder, &Recorder::changed, this, [&recorder] {
        static std::once_flag registered;
        if (recorder.phase() == Phase::recording)
            std::call_once(registered, [] { std::atexit(finishRecording); });
    });
}

FinishAtExit::~FinishAtExit() { guarded.store(nullptr); }

}  // namespace tarvo
