/*
 * Sender and receivers share one StopState: raise and release set a flag under its mutex, then
 * notify the change signal outside it, and receivers read both flags under the same mutex, so a
 * receiver sees a stop either as a flag or as a version change.
 */
#include "daemon/server/listener_stop.h"

namespace cw::daemon {

ListenerStopReceiver::ListenerStopReceiver(std::shared_ptr<detail::StopState> state)
    : state_(std::move(state)), seen_(state_->changed.version()) {}

bool ListenerStopReceiver::stopped() const {
    std::lock_guard lock(state_->mutex);
    return state_->value || state_->sender_gone;
}

boost::asio::awaitable<void> ListenerStopReceiver::wait_change() {
    seen_ = co_await state_->changed.wait_change(seen_);
}

ListenerStop::ListenerStop() : state_(std::make_shared<detail::StopState>()) {}

ListenerStop& ListenerStop::operator=(ListenerStop&& other) noexcept {
    if (this != &other) {
        // Releasing first marks the old state's receivers stopped before this sender takes the
        // other state.
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ListenerStop::~ListenerStop() {
    release();
}

void ListenerStop::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->sender_gone = true;
    }
    state_->changed.notify();
    state_.reset();
}

void ListenerStop::raise() {
    {
        std::lock_guard lock(state_->mutex);
        // A repeated raise returns here without notifying, so receivers wake once.
        if (state_->value) return;
        state_->value = true;
    }
    state_->changed.notify();
}

bool ListenerStop::raised() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
}

ListenerStopReceiver ListenerStop::subscribe() const {
    return ListenerStopReceiver(state_);
}

}  // namespace cw::daemon
