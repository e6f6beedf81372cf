#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include "platform/WallClock.h"

#include <chrono>
#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

// Awaitables for coroutines bound to the main thread. Everything here is touched on the main
// thread only, except Delivery's sender, which may be called from any thread.
namespace tarvo {

// Cancels one task. Copies share the state; a cancel ends the task's pending wait at once.
class CancelToken {
public:
    CancelToken() : state_(std::make_shared<State>()) {}

    bool isCancelled() const { return state_->cancelled; }

    // The waiting task resumes inside this call, so when it returns the task has already
    // reacted (or is suspended on something that is not cancellable).
    void cancel()
    {
        const auto state = state_;  // the resumed task may drop the last other copy
        state->cancelled = true;
        if (auto interrupt = std::exchange(state->interrupt, nullptr))
            interrupt();
    }

    friend bool operator==(const CancelToken& a, const CancelToken& b) { return a.state_ == b.state_; }

private:
    friend class CancellableSleep;
    friend class CancellableAlarm;
    struct State {
        bool cancelled = false;
        std::function<void()> interrupt;  // set while a wait is pending
    };
    std::shared_ptr<State> state_;
};

// `co_await CancellableSleep(1s, token, context)` waits on Qt's timer (CLOCK_MONOTONIC) and
// yields true when the time has passed, false when the token was cancelled. If `context`
// is destroyed first, the waiter is never resumed, so it cannot run against a dead owner.
class CancellableSleep {
public:
    CancellableSleep(std::chrono::milliseconds duration, CancelToken token, QObject* context)
        : duration_(duration), token_(std::move(token)), context_(context)
    {
    }

    bool await_ready() const noexcept { return token_.isCancelled(); }

    void await_suspend(std::coroutine_handle<> waiter)
    {
        // One shared flag decides which of the timer and the cancel resumes the waiter.
        auto pending = std::make_shared<bool>(true);
        auto resumeOnce = [pending, waiter] {
            if (!std::exchange(*pending, false))
                return;
            waiter.resume();
        };
        token_.state_->interrupt = resumeOnce;
        QTimer::singleShot(duration_, Qt::PreciseTimer, context_, [state = token_.state_, pending, resumeOnce] {
            if (!*pending)
                return;
            state->interrupt = nullptr;
            resumeOnce();
        });
    }

    bool await_resume() const noexcept { return !token_.isCancelled(); }

private:
    std::chrono::milliseconds duration_;
    CancelToken token_;
    QObject* context_;
};

// `co_await CancellableAlarm(clock, at, token, context)` waits until the wall clock reads `at`
// (across clock changes and sleeps: WallClock says how) and yields true, false when the token
// was cancelled. `ringNow`, when given, is set while waiting to a function that ends the wait
// as if the time had come. If `context` is destroyed first, the waiter is never resumed.
class CancellableAlarm {
public:
    CancellableAlarm(WallClock& clock, WallClock::TimePoint at, CancelToken token, QObject* context,
                     std::function<void()>* ringNow = nullptr)
        : clock_(clock), at_(at), token_(std::move(token)), context_(context), ringNow_(ringNow)
    {
    }

    bool await_ready() const noexcept { return token_.isCancelled(); }

    void await_suspend(std::coroutine_handle<> waiter)
    {
        auto pending = std::make_shared<bool>(true);
        auto resumeOnce = [pending, waiter, state = token_.state_, ringNow = ringNow_] {
            if (!std::exchange(*pending, false))
                return;
            state->interrupt = nullptr;
            if (ringNow)
                *ringNow = nullptr;
            waiter.resume();
        };
        token_.state_->interrupt = resumeOnce;
        // Resumed from the event loop, not from inside the alarm, which the waiter destroys.
        const QPointer<QObject> context(context_);
        auto ring = [context, resumeOnce] {
            if (context)
                QMetaObject::invokeMethod(context, resumeOnce, Qt::QueuedConnection);
        };
        if (ringNow_)
            *ringNow_ = ring;
        alarm_ = clock_.alarmAt(at_, ring);
    }

    bool await_resume() const noexcept { return !token_.isCancelled(); }

private:
    WallClock& clock_;
    WallClock::TimePoint at_;
    CancelToken token_;
    QObject* context_;
    std::function<void()>* ringNow_;
    std::unique_ptr<WallAlarm> alarm_;
};

// A value produced once on any thread and awaited on the main thread: the sender posts it to
// the main event loop, and the awaiting coroutine resumes there. If `context` is gone by then,
// nothing resumes.
template <typename T>
class Delivery {
public:
    explicit Delivery(QObject* context) : state_(std::make_shared<State>()), context_(context) {}

    std::function<void(T)> sender() const
    {
        return [state = state_, context = context_](T value) {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [state, context, value = std::move(value)]() mutable {
                    if (!context)
                        return;
                    state->value = std::move(value);
                    if (auto waiter = std::exchange(state->waiter, nullptr))
                        waiter.resume();
                },
                Qt::QueuedConnection);
        };
    }

    bool await_ready() const noexcept { return state_->value.has_value(); }
    void await_suspend(std::coroutine_handle<> waiter) { state_->waiter = waiter; }
    T await_resume() { return std::move(*state_->value); }

private:
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiter;
    };
    std::shared_ptr<State> state_;
    QPointer<QObject> context_;
};

// Runs `work` on the main thread later; from any thread. Dropped when `context` is gone.
template <typename Object, typename Work>
void postToMainThread(QPointer<Object> context, Work work)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [context = std::move(context), work = std::move(work)]() mutable {
            if (context)
                work(*context);
        },
        Qt::QueuedConnection);
}

}  // namespace tarvo
