#pragma once

#include "encoding/MovieWriter.h"
#include "platform/MediaTime.h"

#include <QCoroTask>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace tarvo {

class Recorder;

// Stops the recording under way and saves its file, and tells how that went; and the quit
// protocol, which lets a quit wait for the file. A part of the recorder, which it works on.
class RecordingSaver {
public:
    explicit RecordingSaver(Recorder& recorder) : recorder_(recorder) {}

    // Recorder::stop, Recorder::requestStopForTermination and Recorder::finishBeforeExit.
    QCoro::Task<> stop(std::optional<std::string> reason);
    void requestStopForTermination(std::function<void()> confirm);
    bool finishBeforeExit(std::chrono::milliseconds patience);

private:
    QCoro::Task<MovieWriter::FinishResult> finishFile(MediaTime end);
    // `chosenSoundSilent`: the applications chosen to record played nothing while recorded.
    void reportSaved(const MovieWriter::Counts& counts, const std::optional<std::filesystem::path>& file,
                     const std::optional<std::string>& reason, bool chosenSoundSilent);
    // `file` is where the file is now; `keptWrittenMedia`: it plays what was recorded before
    // the failure.
    void reportSaveFailed(const std::exception_ptr& failure, const std::optional<std::filesystem::path>& file,
                          bool keptWrittenMedia);

    Recorder& recorder_;
};

}  // namespace tarvo
