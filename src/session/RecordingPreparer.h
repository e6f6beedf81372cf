#pragma once

#include "encoding/MovieWriter.h"
#include "encoding/Quality.h"
#include "platform/CaptureService.h"
#include "session/CaptureSettings.h"

#include <QCoroTask>

#include <chrono>
#include <filesystem>
#include <memory>

namespace tarvo {

class Recorder;

// What a recording is made of with the settings and the content of now: the source, its
// size, the stream's configuration and what the writer is made with.
struct RecordingPlan {
    ContentFilter filter;
    PixelSize size;
    StreamConfiguration configuration;
    std::filesystem::path folder;
    Quality quality = Quality::clear;
    int fps = 0;
    bool systemSound = false;
    bool microphone = false;
};

// Made while the countdown runs, for the recording it leads into: the writer with its
// encoders open and no file on disk yet, the stream with its buffers and sound, both for
// `plan`; the file is `file` once the writer opens it.
struct PreparedStart {
    RecordingPlan plan;
    std::filesystem::path file;
    std::shared_ptr<MovieWriter> writer;
    std::unique_ptr<Stream> stream;
    // Made for what would be made `now`, and its file's name still free.
    bool serves(const RecordingPlan& now) const;
};

// Plans a recording from the recorder's settings and makes its writer and stream, at the
// start or ahead of it while the countdown runs. A part of the recorder's start.
class RecordingPreparer {
public:
    explicit RecordingPreparer(Recorder& recorder) : recorder_(recorder) {}

    // Throws the CaptureFailure that refuses the start (source gone, region outside the
    // display, ...).
    RecordingPlan planRecording(const ShareableContent& content) const;
    // Null when something failed: the start then does it all again and says why.
    QCoro::Task<std::unique_ptr<PreparedStart>> prepareStart(std::chrono::system_clock::time_point startsAt);
    static QCoro::Task<> releasePrepared(std::unique_ptr<PreparedStart> prepared);
    // Throws what the writer throws. Static: the countdown makes one off the main thread.
    static std::shared_ptr<MovieWriter> makeWriter(const RecordingPlan& plan, const std::filesystem::path& file,
                                                   const MovieBackend& movie, MovieWriter::Opening opening);
    std::unique_ptr<Stream> makeStream(const RecordingPlan& plan, const std::shared_ptr<MovieWriter>& writer);

private:
    ContentFilter findSource(const ShareableContent& content) const;

    Recorder& recorder_;
};

}  // namespace tarvo
