/*
 * Checks the promises callers of the queue rely on: blocks run singly and in order, sync() hands
 * back a value or an exception, and destruction drains what is queued. The tests keep plain,
 * unlocked variables that blocks change, and read them through sync() or after the queue is gone,
 * so they depend on that ordering themselves.
 */
#include "platform/SerialQueue.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

TEST(SerialQueue, RunsBlocksOneAtATimeInOrder)
{
    SerialQueue queue("test.order");
    std::vector<int> ran;  // touched only on the queue
    bool overlapped = false;
    bool running = false;
    for (int i = 0; i < 1000; ++i) {
        queue.async([&, i] {
            // A block that starts before another has finished would find running still true.
            overlapped = overlapped || running;
            running = true;
            ran.push_back(i);
            running = false;
        });
    }
    // This block queues behind the 1000 others, so its copy holds all their numbers.
    const auto seen = queue.sync([&] { return ran; });
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(seen[i], i);
    EXPECT_FALSE(queue.sync([&] { return overlapped; }));
}

TEST(SerialQueue, BlocksFromManyThreadsKeepEachThreadsOrder)
{
    SerialQueue queue("test.producers");
    std::vector<std::pair<int, int>> ran;
    {
        // The jthreads join at the closing brace, so all 800 blocks are queued before the sync()
        // below.
        std::vector<std::jthread> producers;
        for (int p = 0; p < 4; ++p)
            producers.emplace_back([&, p] {
                for (int i = 0; i < 200; ++i)
                    queue.async([&, p, i] { ran.emplace_back(p, i); });
            });
    }
    const auto seen = queue.sync([&] { return ran; });
    ASSERT_EQ(seen.size(), 800u);
    std::vector<int> next(4, 0);
    // Threads may interleave freely; next[p] is the number due from producer p, so a lost or
    // swapped block shows up.
    for (const auto& [p, i] : seen)
        EXPECT_EQ(i, next[p]++) << "producer " << p;
}

TEST(SerialQueue, SyncReturnsTheBlocksValueOrException)
{
    SerialQueue queue("test.sync");
    EXPECT_EQ(queue.sync([] { return std::string("值"); }), "值");
    EXPECT_FALSE(queue.sync([&] { return std::this_thread::get_id(); }) == std::this_thread::get_id())
        << "the block runs on the worker";
    try {
        queue.sync([]() -> int { throw std::runtime_error("块失败"); });
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "块失败");
    }
    EXPECT_EQ(queue.sync([] { return 7; }), 7) << "the queue keeps working after a failed block";
}

TEST(SerialQueue, SyncFromInsideTheQueueRunsInPlace)
{
    SerialQueue queue("test.reentrant");
    EXPECT_FALSE(queue.isCurrent());
    const int result = queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        return queue.sync([] { return 42; });  // would wait on itself if it were queued
    });
    EXPECT_EQ(result, 42);
}

TEST(SerialQueue, DestructionRunsWhatIsAlreadyQueued)
{
    int ran = 0;
    {
        SerialQueue queue("test.drain");
        std::promise<void> gate;
        // Holds the worker until all 100 blocks are queued behind it, so that the destructor has
        // work left to drain.
        queue.async([opened = gate.get_future().share()] { opened.wait(); });
        for (int i = 0; i < 100; ++i)
            queue.async([&] { ++ran; });
        gate.set_value();
    }
    EXPECT_EQ(ran, 100);
}

TEST(SerialQueue, TheLastOwnerMayLetGoFromInsideABlock)
{
    auto* queue = new SerialQueue("test.self-destroy");
    std::promise<void> gate;
    // Shared with the block, so the promise stays alive even if the wait below times out and the
    // test returns first.
    auto laterBlockRan = std::make_shared<std::promise<void>>();
    // The gate keeps the delete from happening before the second async() call, which still needs
    // the queue object.
    queue->async([queue, opened = gate.get_future().share()] {
        opened.wait();
        delete queue;
    });
    queue->async([laterBlockRan] { laterBlockRan->set_value(); });
    gate.set_value();
    // The block queued behind the deleting one still runs, and nothing deadlocks.
    EXPECT_EQ(laterBlockRan->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace tarvo
