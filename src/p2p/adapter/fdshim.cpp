/*
 * Routes socket calls by descriptor number, so that callers can hold system sockets and stack
 * sockets side by side. fdshim_socket makes stack sockets only and returns their number raised by
 * FDSHIM_OFFSET. Calls that are given a descriptor take the offset off through stackNumber, and a
 * negative result sends the untouched descriptor to the system's function. The one shared state,
 * g_highest, rises as sockets are made and bounds the count at the end.
 */
#include "p2p/adapter/fdshim.h"

#include <lwip/sockets.h>
#include <lwip/sys.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>

#include "p2p/adapter/lwip_stack.h"

extern "C" struct lwip_sock* lwip_socket_dbg_get_socket(int fd);

namespace {

// Highest stack socket number handed out, so that the count knows where to stop.
std::atomic<int> g_highest{0};

// Negative for a system descriptor: 49999 gives -1, while 50001 gives stack socket 1.
inline int stackNumber(int fd) { return fd - FDSHIM_OFFSET; }

}  // namespace

int fdshim_socket(int domain, int type, int protocol) {
  p2p_stack_start();
  const int s = lwip_socket(domain, type, protocol);
  if (s < 0) return -1;
  // Adding the offset to a larger number would overflow int. The socket is closed here because the
  // caller gets no number to close it by.
  if (s > INT_MAX - FDSHIM_OFFSET) {
    lwip_close(s);
    errno = EMFILE;
    return -1;
  }
  int seen = g_highest.load();
  // A failed exchange reloads seen, so the mark only rises: with s = 5 and seen = 3, another
  // thread storing 7 first ends the loop and 7 stays.
  while (s > seen && !g_highest.compare_exchange_weak(seen, s)) {
  }
  return s + FDSHIM_OFFSET;
}

int fdshim_close(int fd) {
  if (stackNumber(fd) < 0) return ::close(fd);
  return lwip_close(stackNumber(fd));
}

int fdshim_shutdown(int fd, int how) {
  if (stackNumber(fd) < 0) return ::shutdown(fd, how);
  return lwip_shutdown(stackNumber(fd), how);
}

int fdshim_getsockopt(int fd, int level, int option, void* value, socklen_t* length) {
  if (stackNumber(fd) < 0) return ::getsockopt(fd, level, option, value, length);
  return lwip_getsockopt(stackNumber(fd), level, option, value, length);
}

int fdshim_setsockopt(int fd, int level, int option, const void* value, socklen_t length) {
  if (stackNumber(fd) < 0) return ::setsockopt(fd, level, option, value, length);
  return lwip_setsockopt(stackNumber(fd), level, option, value, length);
}

int fdshim_connect(int fd, const sockaddr* address, socklen_t length) {
  if (stackNumber(fd) < 0) return ::connect(fd, address, length);
  return lwip_connect(stackNumber(fd), address, length);
}

ssize_t fdshim_recvmsg(int fd, msghdr* message, int flags) {
  if (stackNumber(fd) < 0) return ::recvmsg(fd, message, flags);
  void* data = message->msg_iovlen > 0 ? message->msg_iov[0].iov_base : nullptr;
  const std::size_t size = message->msg_iovlen > 0 ? message->msg_iov[0].iov_len : 0;
  // Without msg_name the length pointer is null as well, so msg_namelen stays as the caller left
  // it.
  socklen_t* addressLength = message->msg_name ? &message->msg_namelen : nullptr;
  return lwip_recvfrom(stackNumber(fd), data, size, flags, static_cast<sockaddr*>(message->msg_name),
                       addressLength);
}

ssize_t fdshim_sendmsg(int fd, const msghdr* message, int flags) {
  if (stackNumber(fd) < 0) return ::sendmsg(fd, message, flags);
  const void* data = message->msg_iovlen > 0 ? message->msg_iov[0].iov_base : nullptr;
  const std::size_t size = message->msg_iovlen > 0 ? message->msg_iov[0].iov_len : 0;
  return lwip_sendto(stackNumber(fd), data, size, flags, static_cast<const sockaddr*>(message->msg_name),
                     message->msg_name ? message->msg_namelen : 0);
}

int fdshim_ioctl(int fd, unsigned long request, void* argument) {
  if (stackNumber(fd) < 0) return ::ioctl(fd, request, argument);
  return lwip_ioctl(stackNumber(fd), static_cast<long>(request), argument);
}

int fdshim_poll(int fd, short events, int timeout_ms, short* revents) {
  pollfd p{};
  p.events = events;
  int rc;
  if (stackNumber(fd) < 0) {
    p.fd = fd;
    do {
      rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
  } else {
    p.fd = stackNumber(fd);
    rc = lwip_poll(&p, 1, timeout_ms);
  }
  // p starts zeroed, so a wait that times out reports 0 here.
  if (revents) *revents = p.revents;
  return rc;
}

int fdshim_stack_socket_count() {
  if (!p2p_stack_initialised()) return 0;
  // The stack's own lock for its socket table, so no socket is made or freed
  // while counting.
  SYS_ARCH_DECL_PROTECT(level);
  SYS_ARCH_PROTECT(level);
  int count = 0;
  const int highest = g_highest.load();
  // The mark never falls, so closed numbers are looked up too: after making 1, 2 and 3 and closing
  // 2, four lookups count two sockets.
  for (int s = 0; s <= highest; ++s)
    if (lwip_socket_dbg_get_socket(s)) ++count;
  SYS_ARCH_UNPROTECT(level);
  return count;
}
