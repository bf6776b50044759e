#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

// The descriptor switch: one integer names either a socket of the operating
// system or a socket of the tunnel's user-space TCP/IP stack. A stack socket
// s is known to callers as s + FDSHIM_OFFSET; every call routes by the
// number: FDSHIM_OFFSET and above to the stack (number minus the offset),
// anything below to the operating system, with the descriptor unchanged.
//
// Arguments are passed on unchanged: the stack uses the system's numbers for
// levels and options and takes its time-outs as struct timeval, so
// sock_set_timeout_with(fdshim_setsockopt, ...) works for both kinds.
// Results and errno are those of the function called. Every call may come
// from any thread (the stack serialises its own work).

constexpr int FDSHIM_OFFSET = 50000;

// Always a stack socket (the stack is started when it is not yet up): its
// number + FDSHIM_OFFSET, or -1 with errno when the stack cannot make one.
int fdshim_socket(int domain, int type, int protocol);
int fdshim_close(int fd);
int fdshim_shutdown(int fd, int how);
int fdshim_getsockopt(int fd, int level, int option, void* value, socklen_t* length);
int fdshim_setsockopt(int fd, int level, int option, const void* value, socklen_t length);
int fdshim_connect(int fd, const sockaddr* address, socklen_t length);
// Stack sockets receive into the message's first buffer only (with its
// address fields); the callers use one buffer per call.
ssize_t fdshim_recvmsg(int fd, msghdr* message, int flags);
// Stack sockets send the message's first buffer only, to its address.
ssize_t fdshim_sendmsg(int fd, const msghdr* message, int flags);
int fdshim_ioctl(int fd, unsigned long request, void* argument);

// Waits at most timeout_ms (< 0: no limit) for events on one descriptor of
// either kind; the result and *revents as poll(). The stack has no select(),
// so this is how a caller bounds a non-blocking connect.
int fdshim_poll(int fd, short events, int timeout_ms, short* revents);

// Whether a number names a stack socket.
inline bool fdshim_is_stack(int fd) { return fd >= FDSHIM_OFFSET; }

// Sockets the stack holds open right now (every socket made through the
// switch and not yet closed), counted by the stack itself.
int fdshim_stack_socket_count();
