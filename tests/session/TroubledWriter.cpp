/*
 * Wraps an asset writer so that its video input can seem busy, refuse samples or take them slowly,
 * while other inputs pass through untouched. The factory wraps each writer, the writer wraps each
 * video input it makes, and that input counts its own calls to decide when the trouble applies.
 * canAdd and add swap the wrapper for the inner input again.
 */
#include "session/TroubledWriter.h"

#include "support/ForwardingAssetWriter.h"

#include <atomic>
#include <thread>

namespace tarvo::test {

namespace {

class TroubledInput : public AssetWriterInput {
public:
    TroubledInput(std::shared_ptr<AssetWriterInput> inner, VideoTrouble trouble)
        : inner(std::move(inner)), trouble_(trouble)
    {
    }

    MediaType mediaType() const override { return inner->mediaType(); }
    void setExpectsMediaDataInRealTime(bool realTime) override { inner->setExpectsMediaDataInRealTime(realTime); }
    bool isReadyForMoreMediaData() const override
    {
        const int query = queries_++;
        // Refused queries count too, so asking repeatedly gets past the busy stretch: with
        // busyFrom 3 and busyCount 2, queries 3 and 4, counted from 0, are refused and query 5
        // reaches the inner input.
        if (query >= trouble_.busyFrom && query < trouble_.busyFrom + trouble_.busyCount)
            return false;
        return inner->isReadyForMoreMediaData();
    }
    bool append(const SampleBuffer::Ptr& sample) override
    {
        const int append = appends_++;
        // A negative failFrom turns failures off; otherwise that append, counted from 0, and all
        // later ones fail without delay and never reach the inner input.
        if (trouble_.failFrom >= 0 && append >= trouble_.failFrom)
            return false;
        std::this_thread::sleep_for(trouble_.appendDelay);
        return inner->append(sample);
    }
    void markAsFinished() override { inner->markAsFinished(); }

    const std::shared_ptr<AssetWriterInput> inner;

private:
    VideoTrouble trouble_;
    mutable std::atomic<int> queries_{0};
    std::atomic<int> appends_{0};
};

// The real writer only takes its own inputs: hand it the wrapped one.
const AssetWriterInput& unwrapped(const AssetWriterInput& input)
{
    const auto* troubled = dynamic_cast<const TroubledInput*>(&input);
    return troubled ? *troubled->inner : input;
}

class TroubledWriter : public ForwardingAssetWriter {
public:
    TroubledWriter(std::unique_ptr<AssetWriter> inner, VideoTrouble trouble)
        : ForwardingAssetWriter(std::move(inner)), trouble_(trouble)
    {
    }

    std::shared_ptr<AssetWriterInput> makeInput(MediaType type, const OutputSettings& settings) override
    {
        auto input = inner().makeInput(type, settings);
        if (type != MediaType::video)
            return input;
        return std::make_shared<TroubledInput>(std::move(input), trouble_);
    }
    bool canAdd(const AssetWriterInput& input) const override { return inner().canAdd(unwrapped(input)); }
    void add(std::shared_ptr<AssetWriterInput> input) override
    {
        // Only the writer's pointer is swapped; appends made through the wrapper still pass its
        // counters.
        if (auto troubled = std::dynamic_pointer_cast<TroubledInput>(input))
            input = troubled->inner;
        inner().add(std::move(input));
    }

private:
    VideoTrouble trouble_;
};

}  // namespace

AssetWriterFactory troubledWriterFactory(AssetWriterFactory inner, VideoTrouble trouble)
{
    return [inner = std::move(inner), trouble](const std::filesystem::path& url, FileType type) -> std::unique_ptr<AssetWriter> {
        return std::make_unique<TroubledWriter>(inner(url, type), trouble);
    };
}

}  // namespace tarvo::test
