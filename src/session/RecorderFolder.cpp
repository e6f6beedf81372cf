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
    // Made before the co_await: GCC 12 destroys a lambda's captures twice when the lambda is a
    // temporary inside the awaited expression.
    QFuture<UnfinishedRepairs> running = QtConcurrent::run([repair = services_.repairUnfinished, folder = folder_] {
        return repair ? repair(folder) : UnfinishedRepairs{};
    });
    const UnfinishedRepairs done = co_await running;
    if (!self || (done.repaired.empty() && done.refused.empty()))
        co_return;
    if (!done.repaired.empty())
        publish(latest_, done.repaired.back());
    // A recording started meanwhile owns the notice line.
    if (phase_ != Phase::idle)
        co_return;
    std::string notice;
    if (!done.repaired.empty())
        notice = texts::repairedNotice(done.repaired.size(), done.repaired.back().filename().string());
    for (const RefusedRecording& refused : done.refused)
        notice += (notice.empty() ? "" : "\n") +
                  texts::refusedRepairNotice(refused.file.filename().string(), refused.reason);
    publish(notice_, notice);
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
