#pragma once
// Closable channels between threads: any number of Senders (copyable), one Receiver (move-only).
// The channel closes when the last Sender is gone; the receiver still drains what is queued.
// When the Receiver is gone, queued items are dropped and every send fails.
//
// Stop-aware calls return at once with their failure value when stop is already requested.
#include "utils/stop_sleep.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

namespace quorvy {

namespace detail {
template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

    std::mutex mutex;
    std::condition_variable_any readable;  // an item arrived or the last sender left
    std::condition_variable_any writable;  // room was freed or the receiver left
    std::deque<T> items;
    const std::size_t capacity;  // 0: unbounded
    std::size_t senders = 1;
    std::size_t waiting_senders = 0;  // blocked in send on a full channel
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
struct ChannelEnds;

template <class T>
class Sender {
  public:
    // A sender of no channel: every send fails.
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // Queues `value`; on a bounded channel waits while it is full. False (value dropped) when
    // the receiver is gone. Never blocks on an unbounded channel.
    bool send(T value) { return send(std::move(value), std::stop_token{}); }

    // As send(value), also false when stop is requested before there is room.
    bool send(T value, std::stop_token stop) {
        if (!state_) return false;
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        if (stop.stop_requested()) return false;
        if (s.capacity > 0) {
            ++s.waiting_senders;
            s.writable.wait(lock, stop,
                            [&] { return !s.receiver_alive || s.items.size() < s.capacity; });
            --s.waiting_senders;
            if (s.items.size() >= s.capacity && s.receiver_alive) return false;  // stopped
        }
        if (!s.receiver_alive) return false;
        s.items.push_back(std::move(value));
        s.readable.notify_one();
        return true;
    }

    // True when the receiver is gone (or this sender belongs to no channel).
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

  private:
    friend struct ChannelEnds<T>;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->readable.notify_all();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
  public:
    // A receiver of no channel: nothing ever arrives.
    Receiver() = default;
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        Receiver old(std::move(*this));
        state_ = std::move(other.state_);
        return *this;
    }
    ~Receiver() {
        if (!state_) return;
        std::deque<T> dropped;  // destroyed after the lock is released
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        dropped.swap(state_->items);
        state_->writable.notify_all();
    }

    // The next item; waits for one. Nullopt when the channel is closed and drained, or on stop.
    std::optional<T> recv(std::stop_token stop = {}) { return recv_until(stop, std::nullopt); }

    // As recv(), also nullopt when `timeout` passes first (is_closed() tells the cases apart).
    std::optional<T> recv_for(SteadyDuration timeout, std::stop_token stop = {}) {
        return recv_until(stop, deadline_after(timeout));
    }

    // The next item when one is queued, without waiting.
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

    // True when every sender is gone and nothing is left to receive.
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->items.empty();
    }

    // Senders that wait for room in a full channel now: a probe for tests, which is why it
    // never waits itself.
    std::size_t waiting_senders() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->items.size() >= state_->capacity ? state_->waiting_senders : 0;
    }

  private:
    friend struct ChannelEnds<T>;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::optional<T> recv_until(const std::stop_token& stop, std::optional<SteadyTime> deadline) {
        if (!state_) return std::nullopt;
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        if (stop.stop_requested()) return std::nullopt;
        const auto ready = [&] { return !s.items.empty() || s.senders == 0; };
        if (deadline) {
            s.readable.wait_until(lock, stop, *deadline, ready);
        } else {
            s.readable.wait(lock, stop, ready);
        }
        return take_locked();
    }

    std::optional<T> take_locked() {
        auto& s = *state_;
        if (s.items.empty()) return std::nullopt;
        std::optional<T> item(std::move(s.items.front()));
        s.items.pop_front();
        // notify_all: a sender woken here may be stopping and would swallow a single wake-up.
        if (s.capacity > 0) s.writable.notify_all();
        return item;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The two ends of a new channel; use as `auto [tx, rx] = make_channel<int>();`.
template <class T>
struct ChannelEnds {
    Sender<T> sender;
    Receiver<T> receiver;

    static ChannelEnds create(std::size_t capacity) {
        auto state = std::make_shared<detail::ChannelState<T>>(capacity);
        return ChannelEnds{Sender<T>(state), Receiver<T>(state)};
    }
};

// A channel whose send never blocks.
template <class T>
ChannelEnds<T> make_channel() {
    return ChannelEnds<T>::create(0);
}

// A channel holding at most `capacity` (at least 1) items; send waits while it is full.
template <class T>
ChannelEnds<T> make_bounded_channel(std::size_t capacity) {
    if (capacity == 0)
        throw std::invalid_argument("a bounded channel needs a capacity of at least 1");
    return ChannelEnds<T>::create(capacity);
}

}  // namespace quorvy
