#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace cw::store {

/// Spins up to `budget` for `ready` to turn true before the caller blocks: a store operation takes tens of
/// microseconds, about what waking a parked thread costs, so a short spin halves the round trip.
template <typename Ready>
bool spin_until(Ready ready, std::chrono::microseconds budget = std::chrono::microseconds(50)) {
    const auto deadline = std::chrono::steady_clock::now() + budget;
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

/// A bounded first-in first-out channel, many senders and one receiver. Its slots are allocated once.
/// `send` blocks while the channel is full and fails at once when the receiver is gone; `recv` blocks
/// until a value arrives and reports the end (none) once the channel is empty and the senders are gone.
/// `send_in_line` neither blocks nor refuses a full channel: its value waits in line for a slot.
///
/// A value is sent waking or not: `recv_lingering` waits for more values but is woken only by a waking
/// one (or by enough of them, or the end), so that values handed over in quick succession cost the
/// senders no wake of the receiver each. A receiver blocked in `recv` or `recv_until` is woken by any.
template <typename T>
class BoundedChannel {
  public:
    explicit BoundedChannel(std::size_t capacity) : slots_(capacity) {}

    /// False when the receiver is gone; the value is then dropped.
    bool send(T value, bool wake = true) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return (size_ < slots_.size() && line_.empty()) || receiver_gone_; });
        if (receiver_gone_) return false;
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
        ++size_;
        const bool notify = wakes_receiver(wake);
        lock.unlock();
        if (notify) not_empty_.notify_one();
        return true;
    }

    enum class TrySend { Sent, Full, ReceiverGone };

    /// Never blocks; unless sent, `value` is left as it was. Values waiting in line count as full.
    TrySend try_send(T& value, bool wake = true) {
        std::unique_lock lock(mutex_);
        if (receiver_gone_) return TrySend::ReceiverGone;
        if (size_ == slots_.size() || !line_.empty()) return TrySend::Full;
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
        ++size_;
        const bool notify = wakes_receiver(wake);
        lock.unlock();
        if (notify) not_empty_.notify_one();
        return TrySend::Sent;
    }

    /// Never blocks and never refuses while the receiver lives: when every slot is taken the value
    /// waits in line, in arrival order, and moves into the first slot that frees (ahead of blocked and
    /// later senders). For senders that wait for an answer to what they sent, whose number bounds the
    /// line; the value wakes the receiver. False when the receiver is gone; `value` is then left as it was.
    bool send_in_line(T& value) {
        std::unique_lock lock(mutex_);
        if (receiver_gone_) return false;
        if (size_ == slots_.size() || !line_.empty()) {
            line_.push_back(std::move(value));
            return true;
        }
        slots_[(head_ + size_) % slots_.size()].emplace(std::move(value));
        ++size_;
        const bool notify = wakes_receiver(true);
        lock.unlock();
        if (notify) not_empty_.notify_one();
        return true;
    }

    /// `spin`: first spins a moment for a value before blocking (see `spin_until`), for a receiver that
    /// expects one soon.
    std::optional<T> recv(bool spin = true) {
        if (spin) spin_until([&] { return size_.load(std::memory_order_acquire) > 0; });
        std::unique_lock lock(mutex_);
        waiting_ = Waiting::Any;
        not_empty_.wait(lock, [&] { return size_ > 0 || senders_gone_; });
        waiting_ = Waiting::No;
        return take(lock);
    }

    /// As `recv`, but waits no later than `deadline`: none with `timed_out` set when it passed first.
    std::optional<T> recv_until(std::chrono::steady_clock::time_point deadline, bool& timed_out) {
        timed_out = false;
        std::unique_lock lock(mutex_);
        waiting_ = Waiting::Any;
        const bool arrived =
            not_empty_.wait_until(lock, deadline, [&] { return size_ > 0 || senders_gone_; });
        waiting_ = Waiting::No;
        if (!arrived) {
            timed_out = true;
            return std::nullopt;
        }
        return take(lock);
    }

    /// The next value if one is waiting; otherwise waits until `deadline` for a waking value, for
    /// `enough` values, or for the senders to go, and then takes the next value if one came by then
    /// (values that do not wake it wait meanwhile). None when no value came.
    std::optional<T> recv_lingering(std::chrono::steady_clock::time_point deadline, std::size_t enough) {
        std::unique_lock lock(mutex_);
        if (size_ == 0) {
            waiting_ = Waiting::Lingering;
            enough_ = std::max<std::size_t>(enough, 1);
            woken_ = false;
            (void)not_empty_.wait_until(lock, deadline,
                                        [&] { return woken_ || size_ >= enough_ || senders_gone_; });
            waiting_ = Waiting::No;
        }
        return take(lock);
    }

    /// The next value if one is waiting, without blocking.
    std::optional<T> try_recv() {
        std::unique_lock lock(mutex_);
        return take(lock);
    }

    /// Every sending end is gone: the receiver sees the end once the channel is empty.
    void close_senders() {
        {
            std::lock_guard lock(mutex_);
            senders_gone_ = true;
        }
        not_empty_.notify_all();
    }

    /// The receiver is gone: waiting values are dropped, blocked and later senders fail.
    void close_receiver() {
        std::vector<std::optional<T>> dropped;
        std::deque<T> dropped_line;
        {
            std::lock_guard lock(mutex_);
            receiver_gone_ = true;
            dropped.swap(slots_);
            dropped_line.swap(line_);
            size_ = 0;
        }
        not_full_.notify_all();
        // Dropped outside the lock: destroying a value may wake its own waiter.
        dropped.clear();
        dropped_line.clear();
    }

    /// Values in the slots (not those waiting in line for one).
    std::size_t size() const { return size_.load(std::memory_order_acquire); }
    /// Whether every sending end is gone (values may still wait).
    bool senders_gone() {
        std::lock_guard lock(mutex_);
        return senders_gone_;
    }

  private:
    enum class Waiting { No, Any, Lingering };

    /// Under the mutex, once a value was queued: whether the receiver is to be woken for it.
    bool wakes_receiver(bool wake) {
        if (waiting_ == Waiting::Any) return true;
        if (waiting_ != Waiting::Lingering) return false;  // it looks at the queue before it waits
        woken_ = woken_ || wake;
        return woken_ || size_ >= enough_;
    }

    std::optional<T> take(std::unique_lock<std::mutex>& lock) {
        if (size_ == 0) return std::nullopt;
        std::optional<T> value = std::move(slots_[head_]);
        slots_[head_].reset();
        head_ = (head_ + 1) % slots_.size();
        if (!line_.empty()) {
            // The freed slot goes to the front of the line; the channel stays full for the others.
            slots_[(head_ + size_ - 1) % slots_.size()].emplace(std::move(line_.front()));
            line_.pop_front();
            return value;
        }
        --size_;
        lock.unlock();
        not_full_.notify_one();
        return value;
    }

    mutable std::mutex mutex_;
    std::condition_variable not_empty_;
    std::condition_variable not_full_;
    std::vector<std::optional<T>> slots_;
    std::deque<T> line_;  // waiting for a slot, only while every slot is taken
    std::size_t head_ = 0;
    std::atomic<std::size_t> size_ = 0;  // written under the mutex, read without it by the spin
    bool senders_gone_ = false;
    bool receiver_gone_ = false;
    Waiting waiting_ = Waiting::No;  // how the receiver waits, if it does
    std::size_t enough_ = 1;         // while it lingers: the values that end its wait
    bool woken_ = false;             // while it lingers: a waking value came
};

/// A one-shot reply channel: the sending end delivers at most one value; dropping it unsent tells the
/// receiver that no value will come. Sending never blocks.
template <typename T>
class OneShot {
    struct State {
        std::mutex mutex;
        std::condition_variable ready;
        std::optional<T> value;
        bool closed = false;
        std::atomic<bool> done = false;  // mirrors `closed` for the spin
    };

  public:
    class Sender {
      public:
        Sender() = default;
        explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& other) noexcept {
            if (this != &other) {
                close();
                state_ = std::move(other.state_);
            }
            return *this;
        }
        ~Sender() { close(); }

        /// Whether a receiver waits for what this sends.
        explicit operator bool() const { return static_cast<bool>(state_); }

        void send(T value) {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->value.emplace(std::move(value));
                state_->closed = true;
                state_->done.store(true, std::memory_order_release);
            }
            state_->ready.notify_one();
            state_.reset();
        }

      private:
        void close() {
            if (!state_) return;
            {
                std::lock_guard lock(state_->mutex);
                state_->closed = true;
                state_->done.store(true, std::memory_order_release);
            }
            state_->ready.notify_one();
            state_.reset();
        }
        std::shared_ptr<State> state_;
    };

    class Receiver {
      public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        /// The value, or none when the sender was dropped without sending.
        std::optional<T> wait() {
            spin_until([&] { return state_->done.load(std::memory_order_acquire); });
            std::unique_lock lock(state_->mutex);
            state_->ready.wait(lock, [&] { return state_->closed; });
            return std::move(state_->value);
        }

      private:
        std::shared_ptr<State> state_;
    };

    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<State>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace cw::store
