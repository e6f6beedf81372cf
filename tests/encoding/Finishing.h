#pragma once

#include "encoding/MovieWriter.h"
#include "platform/Error.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace tarvo::test {

// Runs finish(at:) and waits for its one report.
inline MovieWriter::FinishResult finishAndWait(MovieWriter& writer, const MediaTime& at)
{
    auto promise = std::make_shared<std::promise<MovieWriter::FinishResult>>();
    auto result = promise->get_future();
    writer.finish(at, [promise](MovieWriter::FinishResult r) { promise->set_value(std::move(r)); });
    return result.get();
}

// The user's text of a failed finish, or "" when it returned counts.
inline std::string failureText(const MovieWriter::FinishResult& result)
{
    if (const auto* error = std::get_if<std::exception_ptr>(&result))
        return describe(*error);
    return {};
}

// The counts of a successful finish; fails the test with the error's text otherwise.
inline MovieWriter::Counts countsOf(const MovieWriter::FinishResult& result)
{
    if (const auto* counts = std::get_if<MovieWriter::Counts>(&result))
        return *counts;
    ADD_FAILURE() << "finish failed: " << failureText(result);
    return {-1, -1};
}

}  // namespace tarvo::test
