// A bounded multi-producer, single-consumer queue between tasks. send() waits for room and fails
// with "channel closed" once the receiver is gone; receive() gives nothing once the channel is
// empty and the last Sender copy is gone. Any thread; senders are cheap copyable handles.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/error.hpp"

namespace support {

namespace detail {

template <typename T>
struct ChannelState {
    explicit ChannelState(std::size_t capacity) : capacity(capacity == 0 ? 1 : capacity) {}

    std::mutex mutex;
    std::condition_variable has_item;
    std::condition_variable has_room;
    std::deque<T> items;
    std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

} // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept
    {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    // Waits while the channel is full.
    [[nodiscard]] Result<void> send(T value)
    {
        if (!state_) {
            return fail("channel closed");
        }
        std::unique_lock lock(state_->mutex);
        state_->has_room.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
        if (!state_->receiver_alive) {
            return fail("channel closed");
        }
        state_->items.push_back(std::move(value));
        state_->has_item.notify_one();
        return {};
    }

    [[nodiscard]] bool is_closed() const
    {
        if (!state_) {
            return true;
        }
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    void attach()
    {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    void detach()
    {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) {
            state_->has_item.notify_all();
        }
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept
    {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Waits for the next value; empty once the channel is drained and every sender is gone.
    [[nodiscard]] std::optional<T> receive()
    {
        std::unique_lock lock(state_->mutex);
        state_->has_item.wait(lock, [&] { return !state_->items.empty() || state_->senders == 0; });
        return take(lock);
    }

    // Like receive(), but gives up after the timeout; `timed_out` tells a timeout from the end.
    [[nodiscard]] std::optional<T> receive_for(std::chrono::milliseconds timeout, bool& timed_out)
    {
        std::unique_lock lock(state_->mutex);
        timed_out =
            !state_->has_item.wait_for(lock, timeout, [&] { return !state_->items.empty() || state_->senders == 0; });
        if (timed_out) {
            return std::nullopt;
        }
        return take(lock);
    }

    // Refuses further sends; values already queued can still be received.
    void close()
    {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->has_room.notify_all();
    }

private:
    std::optional<T> take(std::unique_lock<std::mutex>&)
    {
        if (state_->items.empty()) {
            return std::nullopt;
        }
        T value = std::move(state_->items.front());
        state_->items.pop_front();
        state_->has_room.notify_one();
        return value;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <typename T>
[[nodiscard]] std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity)
{
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace support
