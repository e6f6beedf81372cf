#include "selftest/EncoderTests.h"

#include "encoding/MovieWriter.h"
#include "encoding/Quality.h"
#include "platform/AssetReader.h"
#include "platform/CaptureFailure.h"
#include "platform/Error.h"
#include "platform/ffmpeg/FFmpegServices.h"
#include "storage/DiskSpace.h"
#include "storage/FormatBytes.h"

#include <QCoroFuture>
#include <QtConcurrent/QtConcurrentRun>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>

namespace tarvo::EncoderTests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFps = 30;
constexpr int64_t kFrameCount = 30;
// A little over one frame time, so the writer's real-time inputs are paced as in a recording.
constexpr auto kFramePause = 34ms;
// A busy machine may drop frames (each one counted): half of them still shows a working encoder.
constexpr int64_t kMinimumFrames = kFrameCount / 2;
constexpr int64_t kFormatProbeBytes = 15'728'640;

// The check is of the product's own encoding path, so it runs on the product's backend.
MovieBackend productBackend() { return MovieBackend{ffmpeg::makeAssetWriter, ffmpeg::makeSoundResampler}; }

void printLine(const std::string& line)
{
    // Flushed at once: whoever watches the run sees each check as it passes.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// One line from its parts. (Also keeps clear of GCC 12's false -Wrestrict on
// `"text" + std::string&&` at -O3.)
std::string concat(std::initializer_list<std::string_view> parts)
{
    std::string text;
    for (const std::string_view part : parts)
        text += part;
    return text;
}

// Shortest text that reads back as the same double, with at least one digit after the point
// ("2.0", "640.0", "1.9666666666666666").
std::string decimal(double value)
{
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    // 'e' marks the exponent form; 'n' appears in "inf" and "nan", which take no ".0".
    if (text.find_first_of(".en") == std::string::npos)
        text += ".0";
    return text;
}

fs::path testFolder()
{
    fs::path parent;
    for (const char* name : {"TARVOCAPTURE_TEST_DIR", "LUMVIK_TEST_DIR"}) {
        // An empty value counts as unset: it would otherwise write into the working directory.
        if (const char* value = std::getenv(name); value && *value) {
            parent = value;
            break;
        }
    }
    if (parent.empty())
        parent = fs::temp_directory_path();
    const fs::path folder = fs::absolute(parent / "encoder-tests");
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        throw PlatformError(concat({"无法创建测试文件夹 ", folder.string(), "：", error.message()}));
    return folder;
}

void removeIgnoringFailure(const fs::path& file)
{
    std::error_code ignored;
    fs::remove(file, ignored);
}

MovieWriter::Counts finishAt(MovieWriter& writer, MediaTime end)
{
    // Shared with the handler, which runs on a writer thread and may outlive this frame.
    auto promise = std::make_shared<std::promise<MovieWriter::FinishResult>>();
    auto result = promise->get_future();
    writer.finish(end, [promise](MovieWriter::FinishResult outcome) { promise->set_value(std::move(outcome)); });
    auto outcome = result.get();
    if (const auto* failure = std::get_if<std::exception_ptr>(&outcome)) {
        if (!*failure)
            throw CaptureFailure("Finish failed without an error");
        std::rethrow_exception(*failure);
    }
    return std::get<MovieWriter::Counts>(outcome);
}

struct Decoded {
    int64_t buffers = 0;
    bool completed = false;
};

Decoded decodeTrack(const std::shared_ptr<Asset>& asset, const AssetTrack& track, AssetReader::OutputFormat format)
{
    const auto reader = ffmpeg::makeAssetReader(asset);
    reader->addTrackOutput(track, format);
    Decoded decoded;
    if (reader->startReading()) {
        while (reader->copyNextSampleBuffer())
            ++decoded.buffers;
    }
    decoded.completed = reader->status() == AssetReader::Status::completed;
    return decoded;
}

void encodeCase(const fs::path& folder, Quality quality, bool sound)
{
    const std::string name = concat({quality.rawValue(), sound ? "-true." : "-false.", quality.fileExtension()});
    const fs::path file = folder / name;
    removeIgnoringFailure(file);

    MovieWriter::Counts counts;
    {
        MovieWriter writer(file, kWidth, kHeight, kFps, quality, sound, productBackend());
        for (int64_t n = 0; n < kFrameCount; ++n) {
            const auto video = videoSample(n);
            const auto audio = audioSample(n);
            // One block on the writer's queue, as the capture delivers: picture and its sound together.
            writer.queue().sync([&] {
                writer.append(video, StreamOutputType::screen);
                if (sound)
                    writer.append(audio, StreamOutputType::audio);
            });
            std::this_thread::sleep_for(kFramePause);
        }
        counts = finishAt(writer, MediaTime::make(2, 1));
    }

    const auto asset = ffmpeg::openAsset(file);
    const double duration = asset->duration().seconds();
    const auto videoTracks = asset->videoTracks();
    const auto audioTracks = asset->audioTracks();
    if (videoTracks.empty())
        throw CaptureFailure("Missing video");
    const double width = videoTracks.front().naturalWidth;
    const double height = videoTracks.front().naturalHeight;
    const std::string size = concat({"(", decimal(width), ", ", decimal(height), ")"});

    const bool valid = duration >= 1.99 && duration < 2.1 && width == kWidth && height == kHeight
        && audioTracks.size() == (sound ? 1u : 0u) && counts.frames >= kMinimumFrames;
    if (!valid) {
        throw CaptureFailure(concat({"Validation failed: ", name, ", ", decimal(duration), ", ", size, ", audio ",
                                     std::to_string(audioTracks.size()), ", frames (", std::to_string(counts.frames),
                                     ", ", std::to_string(counts.dropped), ")"}));
    }

    const Decoded pictures = decodeTrack(asset, videoTracks.front(), AssetReader::OutputFormat::bgra32);
    if (!pictures.completed || pictures.buffers < counts.frames)
        throw CaptureFailure("Decode failed");
    if (!audioTracks.empty()) {
        const Decoded sounds = decodeTrack(asset, audioTracks.front(), AssetReader::OutputFormat::linearPCM);
        if (!sounds.completed || sounds.buffers < 1)
            throw CaptureFailure("Audio decode failed");
    }

    printLine(concat({"PASS ", name, ": ", size, ", ", decimal(duration), "s, audio=", std::to_string(audioTracks.size()),
                      ", frames=", std::to_string(pictures.buffers), ", dropped=", std::to_string(counts.dropped)}));
}

// A recording that never received a picture must fail with the "no screen picture" message.
void emptyStreamCase(const fs::path& folder)
{
    const fs::path file = folder / "empty.mp4";
    removeIgnoringFailure(file);
    MovieWriter writer(file, kWidth, kHeight, kFps, Quality::clear, false, productBackend());
    try {
        finishAt(writer, MediaTime::make(1, 1));
    } catch (const CaptureFailure& failure) {
        if (failure.message.find("没有收到") == std::string::npos)
            throw;
        printLine("PASS empty stream reports failure");
        return;
    }
    throw CaptureFailure("Empty writer should fail");
}

// The folder on success, else the first failure; exceptions do not cross QtConcurrent as such.
struct EncodeOutcome {
    fs::path folder;
    std::exception_ptr failure;
};

EncodeOutcome encodeAll()
{
    EncodeOutcome outcome;
    try {
        outcome.folder = testFolder();
        for (const Quality quality : Quality::allCases) {
            encodeCase(outcome.folder, quality, false);
            encodeCase(outcome.folder, quality, true);
        }
        emptyStreamCase(outcome.folder);
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    return outcome;
}

}  // namespace

QCoro::Task<> run()
{
    const EncodeOutcome encoded = co_await QtConcurrent::run(&encodeAll);
    if (encoded.failure)
        std::rethrow_exception(encoded.failure);

    // Back on the main thread, where the recorder calls these helpers too.
    const std::string formatted = formatBytes(kFormatProbeBytes);
    if (formatted.empty())
        throw CaptureFailure("formatBytes returned empty string");
    const auto free = availableDiskSpace(encoded.folder);
    if (!free || *free < 1)
        throw CaptureFailure("availableDiskSpace check failed");
    printLine(concat({"PASS disk helper: formatted=", formatted, ", free=", formatBytes(*free)}));
    printLine(concat({"SELF TEST PASSED: ", encoded.folder.string()}));
}

}  // namespace tarvo::EncoderTests
