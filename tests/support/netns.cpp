/*
 * Detaches the calling thread from the host's network at most once and records whether the new
 * namespace has a working loopback. privateNetwork() only reads that record, so it is false until
 * enterPrivateNetwork() has succeeded.
 */
#include "support/netns.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace halvio::test {
namespace {
bool g_private = false;
// Set before the attempt, so a failure or the opt-out is final too: later calls return without
// retrying.
bool g_tried = false;

bool bringLoopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok) {
    // SIOCSIFFLAGS replaces the whole flag set, so the new bits are added to those just read.
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  ::close(fd);
  return ok;
}
}  // namespace

void enterPrivateNetwork() {
  if (g_tried) return;
  g_tried = true;
  if (std::getenv("HALVIO_SHARED_NETWORK")) return;  // for debugging against host peers
  if (::unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "test: no private network namespace (%s); peer tests will skip\n",
                 std::strerror(errno));
    return;
  }
  g_private = bringLoopbackUp();
  if (!g_private) std::fprintf(stderr, "test: loopback of the private namespace did not come up\n");
}

bool privateNetwork() { return g_private; }

}  // namespace halvio::test
