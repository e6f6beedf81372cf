// The repair of the movie file, with FFmpeg's codecs: its AAC encoder for silence, and its
// decoders to read the repaired file back.
#include "platform/ffmpeg/FFmpegRepair.h"

#include "platform/AssetReader.h"
#include "platform/Error.h"
#include "platform/ffmpeg/FFmpegServices.h"
#include "platform/ffmpeg/SilentSound.h"
#include "platform/moviefile/RecordingRepair.h"

#include <string>

namespace tarvo {

namespace {

// The repaired file read through the project's own reader, every picture decoded from the
// first to the last: "repaired" is said only of a file that plays whole.
void checkReadsBack(const std::filesystem::path& file, std::size_t pictures)
{
    const auto asset = ffmpeg::openAsset(file);
    const auto videos = asset->videoTracks();
    if (videos.empty()) {
        if (pictures > 0)
            throw PlatformError("修复后的文件读不出画面");
        return;
    }
    const auto reader = ffmpeg::makeAssetReader(asset);
    reader->addTrackOutput(videos.front(), AssetReader::OutputFormat::bgra32);
    std::size_t decoded = 0;
    if (reader->startReading())
        while (reader->copyNextSampleBuffer())
            ++decoded;
    if (reader->status() != AssetReader::Status::completed)
        throw PlatformError("修复后的文件读到第 " + std::to_string(decoded + 1) + " 个画面时出错：" +
                            (reader->error() ? describe(reader->error()) : std::string("读取失败")));
    if (decoded < pictures)
        throw PlatformError("修复后的文件只读出 " + std::to_string(decoded) + " 个画面，应有 " +
                            std::to_string(pictures) + " 个");
}

ffmpeg::RecordingRepair repairWithFFmpeg()
{
    return ffmpeg::RecordingRepair(ffmpeg::RepairCodecs{ffmpeg::silentAacPackets, checkReadsBack});
}

}  // namespace

RepairOutcome repairRecording(const std::filesystem::path& file) { return repairWithFFmpeg().repairOne(file); }

UnfinishedRepairs repairUnfinishedRecordings(const std::filesystem::path& folder)
{
    return repairWithFFmpeg().repairUnfinished(folder);
}

}  // namespace tarvo
