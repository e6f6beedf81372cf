// The output folder: choosing it, and showing it or the latest recording.
#include "session/Recorder.h"

#include "session/RecorderTexts.h"

#include <QCoroFuture>
#include <QPointer>
#include <QtConcurrent/QtConcurrentRun>

#include <system_error>

namespace tarvo {

QCoro::Task<> Recorder::repairInterruptedRecordings()
{
    QPointer<Recorder> self(this);
    using Repaired = std::vector<std::filesystem::path>;
    // Made before the co_await: GCC 12 destroys a lambda's captures twice when the lambda is a
    // temporary inside the awaited expression.
    QFuture<Repaired> running = QtConcurrent::run([repair = services_.repairUnfinished, folder = folder_] {
        return repair ? repair(folder) : Repaired{};
    });
    const Repaired repaired = co_await running;
    if (!self || repaired.empty())
        co_return;
    publish(latest_, repaired.back());
    // A recording started meanwhile owns the notice line.
    if (phase_ == Phase::idle)
        publish(notice_, texts::repairedNotice(repaired.size(), repaired.back().filename().string()));
}

void Recorder::chooseFolder()
{
    const auto chosen = services_.folderPanel.chooseDirectory(folder_, texts::kFolderPrompt);
    if (!chosen)
        return;
    // Not tested here: the next start checks it.
    publish(folder_, *chosen);
    services_.preferences.setString(kFolderPreferenceKey, chosen->string());
}

void Recorder::revealLatest()
{
    std::error_code ec;
    if (latest_ && std::filesystem::exists(*latest_, ec) && services_.workspace.revealFiles({*latest_}))
        return;
    openFolder();
}

void Recorder::openFolder()
{
    std::error_code ignored;
    std::filesystem::create_directories(folder_, ignored);
    services_.workspace.openLocation(folder_);
}

std::optional<int64_t> Recorder::availableDiskSpace(const std::filesystem::path& location)
{
    return tarvo::availableDiskSpace(location);
}

}  // namespace tarvo
