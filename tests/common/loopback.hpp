// Plain TCP sockets on 127.0.0.1, for tests that need a port without an HTTP server behind it.
#pragma once

#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_net {

// A socket bound to a free port of 127.0.0.1, listening when `backlog` is positive; gives the
// descriptor and the port.
inline std::pair<int, int> loopback_socket(int backlog)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (backlog > 0) {
        ::listen(socket, backlog);
    }
    socklen_t length = sizeof address;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    return {socket, ntohs(address.sin_port)};
}

// A port of 127.0.0.1 on which nothing listens, so connecting is refused at once.
inline int closed_port()
{
    const auto [socket, port] = loopback_socket(0);
    ::close(socket);
    return port;
}

} // namespace test_net
