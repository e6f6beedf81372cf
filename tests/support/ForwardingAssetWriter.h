/*
 * Passes each AssetWriter call on to another writer that it owns, with the same arguments and
 * result. It keeps no state besides that writer, so status, error and location are the inner
 * writer's own at the time of asking. A derived class overrides single calls and reaches the real
 * writer through inner().
 */
#pragma once

#include "platform/AssetWriter.h"

#include <memory>
#include <utility>

namespace tarvo::test {

// Hands every call to a real writer; test writers derive from it and change only what they
// are about.
class ForwardingAssetWriter : public AssetWriter {
public:
    // Takes ownership. `inner` must not be null, since the calls dereference it unchecked.
    explicit ForwardingAssetWriter(std::unique_ptr<AssetWriter> inner)
        : inner_(std::move(inner))
    {
    }

    bool canApply(const OutputSettings& settings, MediaType type) override { return inner_->canApply(settings, type); }
    // The caller gets the inner writer's input itself, so media appended to it does not pass
    // through this class.
    std::shared_ptr<AssetWriterInput> makeInput(MediaType type, const OutputSettings& settings) override
    {
        return inner_->makeInput(type, settings);
    }
    bool canAdd(const AssetWriterInput& input) const override { return inner_->canAdd(input); }
    void add(std::shared_ptr<AssetWriterInput> input) override { inner_->add(std::move(input)); }
    void setShouldOptimizeForNetworkUse(bool optimize) override { inner_->setShouldOptimizeForNetworkUse(optimize); }
    bool startWriting() override { return inner_->startWriting(); }
    void startSession(const MediaTime& sourceTime) override { inner_->startSession(sourceTime); }
    void endSession(const MediaTime& sourceTime) override { inner_->endSession(sourceTime); }
    void finishWriting(std::function<void()> completion) override { inner_->finishWriting(std::move(completion)); }
    void cancelWriting() override { inner_->cancelWriting(); }
    Status status() const override { return inner_->status(); }
    std::exception_ptr error() const override { return inner_->error(); }
    std::optional<std::filesystem::path> location() const override { return inner_->location(); }
    bool keptWrittenMedia() const override { return inner_->keptWrittenMedia(); }

protected:
    AssetWriter& inner() { return *inner_; }
    const AssetWriter& inner() const { return *inner_; }

private:
    std::unique_ptr<AssetWriter> inner_;
};

}  // namespace tarvo::test
