/*
 * Hands a test the inputs and the status of a writer that works behind a factory. The factory
 * wraps each writer it makes; the wrapper puts itself and its inputs into the shared
 * WatchedInputs, and takes itself out when destroyed. The waits then poll those entries, so the
 * writer must have been made before waitUntilReady is called.
 */
#include "support/WatchedAssetWriter.h"

#include "support/ForwardingAssetWriter.h"

#include <chrono>
#include <optional>
#include <thread>

namespace tarvo::test {

namespace {

class WatchedAssetWriter : public ForwardingAssetWriter {
public:
    WatchedAssetWriter(std::unique_ptr<AssetWriter> inner, std::shared_ptr<WatchedInputs> watched)
        : ForwardingAssetWriter(std::move(inner)), watched_(std::move(watched))
    {
        watched_->writer = this;
    }
    // The shared record can outlive the writer, and the waits read a null pointer as a writer that
    // is gone.
    ~WatchedAssetWriter() override { watched_->writer = nullptr; }

    std::shared_ptr<AssetWriterInput> makeInput(MediaType type, const OutputSettings& settings) override
    {
        // The caller and the record share one input; a second of the same kind would replace the
        // first in the record.
        auto input = inner().makeInput(type, settings);
        (type == MediaType::video ? watched_->video : watched_->audio) = input;
        return input;
    }

private:
    std::shared_ptr<WatchedInputs> watched_;
};

}  // namespace

namespace {

// The seam has no signal for readiness or a change of status (the capture never waits: it
// drops), so a test that must not race the encoder checks again after a short pause.
template <typename Done>
bool waitFor(Done done)
{
    constexpr auto kGiveUpAfter = std::chrono::seconds(30);
    constexpr auto kRecheckEvery = std::chrono::milliseconds(1);
    const auto deadline = std::chrono::steady_clock::now() + kGiveUpAfter;
    for (;;) {
        // An empty optional means ask again. The question comes before the deadline, so it is put
        // at least once.
        if (const auto answer = done())
            return *answer;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kRecheckEvery);
    }
}

}  // namespace

bool WatchedInputs::waitUntilReady(MediaType type) const
{
    const auto& input = type == MediaType::video ? video : audio;
    return waitFor([&]() -> std::optional<bool> {
        // A missing input also ends the wait at once.
        if (!input || !writer || writer->status() != AssetWriter::Status::writing)
            return false;
        if (input->isReadyForMoreMediaData())
            return true;
        return std::nullopt;
    });
}

bool WatchedInputs::waitWhileWriting() const
{
    return waitFor([&]() -> std::optional<bool> {
        if (!writer || writer->status() != AssetWriter::Status::writing)
            return true;
        return std::nullopt;
    });
}

AssetWriterFactory watchedWriterFactory(AssetWriterFactory inner, std::shared_ptr<WatchedInputs> watched)
{
    return [inner = std::move(inner), watched = std::move(watched)](const std::filesystem::path& url,
                                                                     FileType type) -> std::unique_ptr<AssetWriter> {
        return std::make_unique<WatchedAssetWriter>(inner(url, type), watched);
    };
}

}  // namespace tarvo::test
