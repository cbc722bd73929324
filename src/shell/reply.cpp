/*
 * Carries one answer from whoever finishes a command to the deliver function. An empty deliver_
 * marks a handle that has answered or been moved from.
 */
#include "shell/reply.hpp"

#include <utility>

namespace shell {

Reply::Reply(std::function<void(Answer)> deliver) : deliver_(std::move(deliver))
{
}

// A moved-from std::function may still hold its target, so it is emptied explicitly; otherwise the
// old handle's destructor could reject the call.
Reply::Reply(Reply&& other) noexcept : deliver_(std::exchange(other.deliver_, nullptr))
{
}

Reply& Reply::operator=(Reply&& other) noexcept
{
    if (this != &other) {
        if (deliver_) {
            answer(Answer{false, {}, "command ended without an answer"});
        }
        deliver_ = std::exchange(other.deliver_, nullptr);
    }
    return *this;
}

Reply::~Reply()
{
    if (deliver_) {
        answer(Answer{false, {}, "command ended without an answer"});
    }
}

void Reply::resolve()
{
    answer(Answer{});
}

void Reply::resolve(std::string text)
{
    answer(Answer{true, std::move(text), {}});
}

void Reply::reject(std::string message)
{
    answer(Answer{false, {}, std::move(message)});
}

void Reply::answer(Answer answer)
{
    // Emptied before the call, so a later answer or the destructor finds nothing to deliver.
    if (auto deliver = std::exchange(deliver_, nullptr)) {
        deliver(std::move(answer));
    }
}

} // namespace shell
