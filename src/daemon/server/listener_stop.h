#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "daemon/server/change_signal.h"

namespace cw::daemon {

namespace detail {
struct StopState {
    ChangeSignal changed;
    std::mutex mutex;
    bool value = false;
    bool sender_gone = false;
};
}  // namespace detail

/// Receiving side of the listener's stop signal. `stopped()` is true once the value was raised or the
/// sending side is gone; `wait_change()` returns at the next change (at once if one happened since this
/// receiver last looked). Copies are independent receivers.
class ListenerStopReceiver {
  public:
    explicit ListenerStopReceiver(std::shared_ptr<detail::StopState> state);

    bool stopped() const;
    boost::asio::awaitable<void> wait_change();

    /// Runs `hook` on `executor` after every change of the signal while the returned registration
    /// lives (see ChangeSignal::add_hook).
    class Hook {
      public:
        Hook(std::shared_ptr<detail::StopState> state, std::uint64_t id)
            : state_(std::move(state)), id_(id) {}
        Hook(const Hook&) = delete;
        Hook& operator=(const Hook&) = delete;
        ~Hook() { state_->changed.remove_hook(id_); }

      private:
        std::shared_ptr<detail::StopState> state_;
        std::uint64_t id_;
    };
    Hook on_change(boost::asio::any_io_executor executor, std::function<void()> hook) const {
        return Hook(state_, state_->changed.add_hook(std::move(executor), std::move(hook)));
    }

  private:
    std::shared_ptr<detail::StopState> state_;
    std::uint64_t seen_ = 0;
};

/// Sending side of the watch-style stop signal: created false; `raise()` stores true and wakes every
/// receiver (raising again changes nothing further); destroying the sender wakes them as well, and they
/// then report stopped.
class ListenerStop {
  public:
    ListenerStop();
    ListenerStop(ListenerStop&&) noexcept = default;
    ListenerStop& operator=(ListenerStop&&) noexcept;
    ListenerStop(const ListenerStop&) = delete;
    ListenerStop& operator=(const ListenerStop&) = delete;
    ~ListenerStop();

    void raise();
    bool raised() const;
    ListenerStopReceiver subscribe() const;

  private:
    void release();
    std::shared_ptr<detail::StopState> state_;
};

}  // namespace cw::daemon
