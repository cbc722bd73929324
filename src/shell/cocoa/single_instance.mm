#include "shell/cocoa/single_instance.hpp"

#import <Foundation/Foundation.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

#include <dispatch/dispatch.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "shell/log_target.hpp"
#include "support/file_write.hpp"
#include "support/log.hpp"

namespace shell {

struct SingleInstance::Listener {
    int listener = -1;
    std::string socket_path;
    dispatch_source_t accepting = nil;

    ~Listener()
    {
        if (listener < 0) {
            return;
        }
        ::unlink(socket_path.c_str());
        if (accepting != nil) {
            dispatch_source_cancel(accepting); // its cancel handler closes the socket
        } else {
            ::close(listener);
        }
    }
};

namespace {

// More than any command line needs; a peer that sends more is not a copy of the installer.
constexpr std::size_t max_second_copy_message = 1 << 20;

std::shared_ptr<spdlog::logger> logger()
{
    static const auto instance = support::log::get(log_target);
    return instance;
}

// In the user's own temporary folder, which nobody else may write to.
std::string socket_path_for(const std::string& identifier)
{
    const char* temporary = NSTemporaryDirectory().UTF8String;
    std::string folder = temporary != nullptr ? temporary : "";
    if (!folder.empty() && !folder.ends_with('/')) {
        folder += '/';
    }
    std::string path = folder + identifier + ".instance";
    if (path.size() >= sizeof(sockaddr_un{}.sun_path)) {
        path = folder + fmt::format("{:016x}.instance", std::hash<std::string>{}(identifier));
    }
    return path;
}

sockaddr_un socket_address(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), std::min(path.size() + 1, sizeof address.sun_path));
    return address;
}

// A peer that has gone must give a write error, not a SIGPIPE that ends the installer.
void keep_writes_from_signalling(int socket)
{
    const int on = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
}

bool write_all(int socket, std::string_view data)
{
    return support::write_all(socket, data) == 0;
}

} // namespace

std::optional<bool> SingleInstance::tell_first_copy(const std::string& identifier,
                                                    std::span<const std::string> arguments)
{
    const std::string path = socket_path_for(identifier);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (socket < 0) {
        return std::nullopt;
    }
    const sockaddr_un address = socket_address(path);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(socket);
        return std::nullopt;
    }
    keep_writes_from_signalling(socket);
    // A first copy that hangs must not hang this one too.
    const timeval limit{10, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    char cwd[PATH_MAX] = {};
    const nlohmann::json message{{"arguments", std::vector<std::string>(arguments.begin(), arguments.end())},
                                 {"cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) : std::string()}};
    const bool sent = write_all(socket, message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    ::shutdown(socket, SHUT_WR);
    char answer = 1;
    const bool answered = sent && ::read(socket, &answer, 1) == 1;
    ::close(socket);
    return answered && answer == 0;
}

namespace {

// Reads one second copy's message off the main thread, then hands it to `on_message`.
void receive_second_copy(SingleInstance::Handler on_message, int connection)
{
    dispatch_async(dispatch_get_global_queue(QOS_CLASS_USER_INITIATED, 0), ^{
      keep_writes_from_signalling(connection);
      const timeval limit{2, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string text;
      char buffer[4096];
      ssize_t got = 0;
      while (text.size() <= max_second_copy_message &&
             ((got = ::read(connection, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))) {
          text.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      }
      const auto message = nlohmann::json::parse(text, nullptr, false);
      const bool valid = got == 0 && message.is_object() && message.contains("arguments") &&
                         message["arguments"].is_array() &&
                         std::ranges::all_of(message["arguments"], [](const auto& item) { return item.is_string(); }) &&
                         message.contains("cwd") && message["cwd"].is_string();
      const char status = valid ? 0 : 1;
      (void)write_all(connection, std::string_view(&status, 1));
      ::close(connection);
      if (!valid) {
          logger()->warn("ignored a malformed message from a second copy");
          return;
      }
      auto arguments = message["arguments"].get<std::vector<std::string>>();
      auto cwd = message["cwd"].get<std::string>();
      on_message(std::move(arguments), std::move(cwd));
    });
}

} // namespace

support::Result<void> SingleInstance::listen(const std::string& identifier, Handler on_message)
{
    stop();
    auto state = std::make_unique<Listener>();
    state->socket_path = socket_path_for(identifier);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (listener < 0) {
        return support::fail("cannot create the instance socket: {}", std::strerror(errno));
    }
    // A socket file left by a copy that crashed answers nobody; a live one was tried just before.
    ::unlink(state->socket_path.c_str());
    const sockaddr_un address = socket_address(state->socket_path);
    const mode_t old_mask = ::umask(077);
    const bool bound = ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(old_mask);
    if (!bound || ::listen(listener, 8) != 0) {
        const int error = errno;
        ::close(listener);
        return support::fail("cannot listen on {}: {}", state->socket_path, std::strerror(error));
    }
    state->listener = listener;
    state->accepting = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, static_cast<uintptr_t>(listener), 0,
                                              dispatch_get_main_queue());
    const Handler handler = std::move(on_message);
    dispatch_source_set_event_handler(state->accepting, ^{
      const int connection = ::accept(listener, nullptr, nullptr);
      if (connection < 0) {
          return;
      }
      uid_t peer_user = 0;
      gid_t peer_group = 0;
      if (::getpeereid(connection, &peer_user, &peer_group) != 0 || peer_user != ::geteuid()) {
          logger()->warn("refused a connection to the instance socket from another user");
          ::close(connection);
          return;
      }
      receive_second_copy(handler, connection);
    });
    dispatch_source_set_cancel_handler(state->accepting, ^{
      ::close(listener);
    });
    dispatch_resume(state->accepting);
    listener_ = std::move(state);
    return {};
}

SingleInstance::SingleInstance() = default;

SingleInstance::~SingleInstance()
{
    stop();
}

void SingleInstance::stop()
{
    listener_.reset();
}

} // namespace shell
