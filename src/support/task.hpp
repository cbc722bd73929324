// Tasks are threads: spawn() runs a body on its own thread and join() gives its value, or a
// task failure when the body threw. A Task dropped before join() detaches; its thread runs on.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/error.hpp"

namespace support {

// The text of a task failure, as callers log and return it.
[[nodiscard]] std::string describe_task_failure(const std::exception_ptr& failure);

template <typename T>
class Task {
public:
    Task(std::future<T> result, std::thread thread) : result_(std::move(result)), thread_(std::move(thread)) {}
    Task(Task&&) noexcept = default;
    Task& operator=(Task&& other) noexcept
    {
        release();
        result_ = std::move(other.result_);
        thread_ = std::move(other.thread_);
        return *this;
    }
    ~Task() { release(); }

    // Waits for the body. A body that threw gives an Error whose text is the task failure.
    [[nodiscard]] Result<T> join()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
        try {
            if constexpr (std::is_void_v<T>) {
                result_.get();
                return {};
            } else {
                return result_.get();
            }
        } catch (...) {
            return std::unexpected(Error(describe_task_failure(std::current_exception())));
        }
    }

    [[nodiscard]] bool is_finished() const
    {
        return result_.valid() && result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }

private:
    // A dropped handle must not block its owner: the thread goes on detached, like an unawaited task.
    void release()
    {
        if (thread_.joinable()) {
            thread_.detach();
        }
    }

    std::future<T> result_;
    std::thread thread_;
};

template <typename F>
[[nodiscard]] auto spawn(F&& body) -> Task<std::invoke_result_t<std::decay_t<F>>>
{
    using T = std::invoke_result_t<std::decay_t<F>>;
    std::promise<T> promise;
    auto future = promise.get_future();
    std::thread thread(
        [promise = std::move(promise), body = std::optional<std::decay_t<F>>(std::forward<F>(body))]() mutable {
            // The body and what it captured (channel senders, file handles) are released before the
            // value is published, so a joiner never sees a finished task that still holds them.
            try {
                if constexpr (std::is_void_v<T>) {
                    (*body)();
                    body.reset();
                    promise.set_value();
                } else {
                    T value = (*body)();
                    body.reset();
                    promise.set_value(std::move(value));
                }
            } catch (...) {
                body.reset();
                promise.set_exception(std::current_exception());
            }
        });
    return Task<T>(std::move(future), std::move(thread));
}

} // namespace support
