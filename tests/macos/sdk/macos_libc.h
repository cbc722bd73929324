// Stand-in: what macOS's C library has beyond glibc and the installer uses; force-included by the
// macOS source checks, whose other C headers are the build machine's.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

// sys/socket.h: writing to a closed peer fails with EPIPE instead of raising SIGPIPE.
#define SO_NOSIGPIPE 0x1022

#if defined(__cplusplus)
extern "C" {
#endif
// unistd.h: the effective user and group of a UNIX-domain socket's peer.
int getpeereid(int socket, uid_t* euid, gid_t* egid);
#if defined(__cplusplus)
}
#endif
