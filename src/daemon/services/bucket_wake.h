#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace cw::daemon {

/// The wake-up of a coroutine that sleeps until a bucket changes: a deadline timer and the state the
/// bucket's notification sets. Everything but the notification runs on the waiting coroutine's
/// executor (the connection's strand), and only there is the timer touched or destroyed.
///
/// `async_wait` ends at the first of: the notification (success), the timer's expiry (success) or the
/// waiter's cancellation slot (`operation_aborted`). A notification hands the waiting coroutine's own
/// handler to its executor: one pass through the scheduler's queue from the appending thread. Waiting
/// on `timer` directly also works: the notification then cancels it (a second pass, for the timer's
/// completion).
struct BucketWake {
    explicit BucketWake(boost::asio::any_io_executor executor)
        : timer(executor), executor(std::move(executor)) {}

    bool notified() const { return waiter_->notified.load(std::memory_order_acquire); }

    /// The callback to hand a bucket's notify. It runs on the appending thread and keeps only weak
    /// holds: that thread may drop its copy of the callback after the wait is over (and after the
    /// context it waited on is gone), so it must never be the one that destroys the timer or the
    /// waiting coroutine.
    std::function<void()> callback(const std::shared_ptr<BucketWake>& self) const {
        return [weak = std::weak_ptr<BucketWake>(self), waiter = std::weak_ptr<Waiter>(waiter_)] {
            std::optional<Handler> handler;
            auto held = waiter.lock();
            if (held) {
                std::lock_guard lock(held->mutex);
                held->notified.store(true, std::memory_order_release);
                handler = std::exchange(held->handler, std::nullopt);
                held->timer = nullptr;
            }
            if (handler) {
                boost::asio::post(held->executor, [handler = std::move(*handler)]() mutable {
                    boost::asio::get_associated_cancellation_slot(handler).clear();
                    std::move(handler)(boost::system::error_code{});
                });
                return;
            }
            // A wait on `timer` itself, or none yet: cancel the timer where it lives.
            // (The wake holds the waiter: without it there is no timer either.)
            if (held) {
                boost::asio::post(held->executor, [weak] {
                    if (auto wake = weak.lock()) wake->timer.cancel();
                });
            }
        };
    }

    /// One wait at a time, started on `executor`; `timer`'s expiry must be set first.
    template <class Token>
    auto async_wait(Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
            [this](auto handler) { start_wait(Handler(std::move(handler))); }, token);
    }

    boost::asio::steady_timer timer;
    boost::asio::any_io_executor executor;

  private:
    using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

    /// The pending wait, shared with the notification and the deadline. Held strongly only by the
    /// wake and the deadline's handler, so a wait the runtime drops at its end leaves no cycle.
    struct Waiter {
        explicit Waiter(boost::asio::any_io_executor on) : executor(std::move(on)) {}
        const boost::asio::any_io_executor executor;
        std::mutex mutex;
        std::atomic<bool> notified{false};
        std::optional<Handler> handler;
        boost::asio::steady_timer* timer = nullptr;  ///< while `handler` waits

        std::optional<Handler> take() {
            std::lock_guard lock(mutex);
            timer = nullptr;
            return std::exchange(handler, std::nullopt);
        }
        /// On the executor: the handler, if the notification did not take it first.
        void complete(boost::system::error_code error) {
            if (auto taken = take()) {
                boost::asio::get_associated_cancellation_slot(*taken).clear();
                std::move (*taken)(error);
            }
        }
        /// On the executor, from the waiter's cancellation slot: ends the wait through the deadline.
        void cancel() {
            boost::asio::steady_timer* pending = nullptr;
            {
                std::lock_guard lock(mutex);
                pending = timer;
            }
            // The handler waits, so its coroutine and the timer it owns are alive; nothing else
            // can run on the executor meanwhile.
            if (pending != nullptr) pending->cancel();
        }
    };

    /// The timer's handler. Destroyed unrun (the runtime's end drops pending work), it drops the
    /// waiting handler too, as a timer holding that handler itself would.
    struct Deadline {
        std::shared_ptr<Waiter> waiter;
        explicit Deadline(std::shared_ptr<Waiter> held) : waiter(std::move(held)) {}
        Deadline(Deadline&&) noexcept = default;
        Deadline& operator=(Deadline&&) = delete;
        ~Deadline() {
            if (waiter) (void)waiter->take();
        }
        void operator()(boost::system::error_code error) {
            const auto held = std::move(waiter);
            held->complete(error);
        }
    };

    void start_wait(Handler handler) {
        {
            std::unique_lock lock(waiter_->mutex);
            if (!waiter_->notified.load(std::memory_order_relaxed)) {
                auto slot = boost::asio::get_associated_cancellation_slot(handler);
                if (slot.is_connected()) {
                    slot.assign([weak = std::weak_ptr<Waiter>(waiter_)](boost::asio::cancellation_type) {
                        if (auto held = weak.lock()) held->cancel();
                    });
                }
                waiter_->timer = &timer;
                waiter_->handler.emplace(std::move(handler));
                lock.unlock();
                // A notification that takes the handler before this line posts it to this same
                // executor, so it resumes the waiter only after this wait is fully started.
                timer.async_wait(Deadline(waiter_));
                return;
            }
        }
        boost::asio::post(executor, [handler = std::move(handler)]() mutable {
            std::move(handler)(boost::system::error_code{});
        });
    }

    std::shared_ptr<Waiter> waiter_ = std::make_shared<Waiter>(executor);
};

}  // namespace cw::daemon
