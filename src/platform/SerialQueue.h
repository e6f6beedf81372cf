#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>

namespace tarvo {

// A dispatch queue: one worker thread runs the blocks handed to it one at a time, in order.
class SerialQueue {
public:
    explicit SerialQueue(std::string label);
    // Runs what is already queued, then stops the worker. Safe to call from a block on this
    // queue (the worker then finishes the queue on its own and exits).
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }

    void async(std::function<void()> block);

    // Runs the block on the queue and waits for its result; exceptions travel back to the
    // caller. Called from a block on this same queue, it runs the block in place.
    template <typename F>
    std::invoke_result_t<F> sync(F&& block)
    {
        using R = std::invoke_result_t<F>;
        if (isCurrent())
            return block();
        std::packaged_task<R()> task(std::forward<F>(block));
        auto result = task.get_future();
        async([&task] { task(); });
        return result.get();
    }

    // True on this queue's worker thread.
    bool isCurrent() const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> blocks;
        bool stopping = false;
    };

    static void work(const std::shared_ptr<State>& state);

    std::string label_;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

}  // namespace tarvo
