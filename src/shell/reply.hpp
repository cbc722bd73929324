// The answer handle of one page call. Move it into whatever finishes the command, on any thread;
// the first answer wins and later ones are ignored. A call dropped unanswered (a command that
// forgot, a task that crashed) is rejected so the page's promise never hangs.
#pragma once

#include <functional>
#include <string>

#include "shell/bridge.hpp"

namespace shell {

class Reply {
public:
    // `deliver` gets the answer once; it must be safe to call from any thread.
    explicit Reply(std::function<void(Answer)> deliver);
    Reply(Reply&& other) noexcept;
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    // The empty answer: the page's promise resolves with null.
    void resolve();
    // A text answer: the page's promise resolves with this string.
    void resolve(std::string text);
    void reject(std::string message);

private:
    void answer(Answer answer);

    std::function<void(Answer)> deliver_;
};

} // namespace shell
