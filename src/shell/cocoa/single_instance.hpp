// One running copy per user and application identifier: a later copy hands its arguments and folder
// to the first over a Unix socket in the user's own temporary folder, then ends. Start and stop on the
// main thread; messages are read off it. Listening fails as an Error; a malformed message is logged.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace shell {

class SingleInstance {
public:
    // Runs on a background queue with one later copy's arguments and working folder.
    using Handler = std::function<void(std::vector<std::string> arguments, std::string cwd)>;

    SingleInstance();
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Hands this copy's arguments to a running first copy: whether it took them, or nothing when no
    // first copy is running.
    [[nodiscard]] static std::optional<bool> tell_first_copy(const std::string& identifier,
                                                             std::span<const std::string> arguments);

    // Listens for later copies. Only a peer running as this user is heard.
    [[nodiscard]] support::Result<void> listen(const std::string& identifier, Handler on_message);

    // The socket file goes with the listener, so the next first copy finds no stale one.
    void stop();

private:
    struct Listener; // the socket, its path and the dispatch source that accepts on it
    std::unique_ptr<Listener> listener_;
};

} // namespace shell
