#include "p2p/core/router.h"

#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "p2p/adapter/p2p_adapter.h"
#include "p2p/core/ack_thinning.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"

namespace {
constexpr std::uint16_t kEtherArp = 0x0806;
constexpr std::uint32_t kReadExtra = 40;
}  // namespace

struct pproute {
  p2p_router* router = nullptr;
  std::string peer;
  std::uint32_t address = 0;
  int descriptor = 0;
  pproute_send_fn send = nullptr;
  pproute_send_batch_fn send_batch = nullptr;
  pproute_receive_fn receive = nullptr;
  void* user_data = nullptr;
  std::atomic<bool> enabled{false};
  std::atomic<bool> stop{false};
  // Readable once enabled, disabled or stop changed: the route's thread
  // waits on it (with its link's socket), so it needs no time-out to notice.
  int wake_fd = -1;
  std::thread wth;
  std::recursive_mutex lock;  // guards the incoming path and view
  netpkt view;
  // Frames from the peer that passed the checks on the route's own thread,
  // handed to the stack together once its receive call returns (that
  // thread's alone).
  p2p_adapter_batch* incoming = nullptr;
  // Frames of the read thread's pass for send_batch (under the router's lock).
  std::vector<const std::uint8_t*> pending;
  std::vector<int> pending_lengths;
};

struct p2p_router {
  void* owner = nullptr;
  p2p_adapter* adapter = nullptr;
  int mtu = 0;
  std::uint32_t read_size = 0;
  std::vector<pproute*> routes;  // in the order added; guarded by lock
  std::thread read_thread;
  std::atomic<bool> stop{false};
  std::recursive_mutex lock;  // guards routes and sending
  std::atomic<bool> rule_mode{false};
  netpkt read_view;           // the read thread's own
  bool batching = false;      // the read thread is routing a pass (under lock)
  std::atomic<std::uint64_t> dropped_incoming{0};
  std::atomic<std::uint64_t> dropped_outgoing{0};
  std::atomic<std::uint64_t> thinned_acks{0};
};

namespace {

// The route whose thread this is (null on every other thread).
thread_local pproute* tRouteOfThread = nullptr;

bool isMulticast(std::uint32_t networkOrder) {
  const std::uint8_t first = reinterpret_cast<const std::uint8_t*>(&networkOrder)[0];
  return first >= 224 && first <= 239;
}

bool isBroadcast(const p2p_router* router, std::uint32_t networkOrder) {
  return networkOrder == 0xFFFFFFFFu || (router->adapter && networkOrder == p2p_adapter_broadcast(router->adapter));
}

void sendTo(pproute* route, const netpkt* view) {
  if (!route->enabled) return;
  if (route->router->batching && route->send_batch) {
    route->pending.push_back(view->buffer);
    route->pending_lengths.push_back(static_cast<int>(view->length));
    return;
  }
  route->send(view->buffer, static_cast<int>(view->length), route->user_data);
}

// Hands every route its frames of the pass (under the router's lock).
void sendPending(p2p_router* router) {
  for (pproute* route : router->routes) {
    if (route->pending.empty()) continue;
    if (route->enabled && !router->stop)
      route->send_batch(route->pending.data(), route->pending_lengths.data(), static_cast<int>(route->pending.size()),
                        route->user_data);
    route->pending.clear();
    route->pending_lengths.clear();
  }
}

void flood(p2p_router* router, const netpkt* view) {
  for (pproute* route : router->routes) {
    if (router->stop) return;
    sendTo(route, view);
  }
}

pproute* findByPeer(p2p_router* router, const char* peer) {
  for (pproute* route : router->routes)
    if (strcasecmp(route->peer.c_str(), peer) == 0) return route;
  return nullptr;
}

pproute* findByAddress(p2p_router* router, std::uint32_t address) {
  if (address == 0) return router->routes.empty() ? nullptr : router->routes.front();
  for (pproute* route : router->routes)
    if (route->address == address) return route;
  return nullptr;
}

// Takes every frame the stack has waiting (at most ROUTER_READ_BATCH; it
// waits only for the first) and routes them in one pass under the router's
// lock, so a route with a batch sender gets them in one call.
void readThread(p2p_router* router) {
  pthread_setname_np(pthread_self(), "router read");
  const std::size_t slot = router->read_size;
  std::vector<std::uint8_t> arena(slot * ROUTER_READ_BATCH);
  std::size_t lengths[ROUTER_READ_BATCH];
  while (!router->stop) {
    std::size_t length = 0;
    p2p_logl(1, "reading\n");
    const int got = p2p_adapter_read_until(router->adapter, arena.data(), slot, &length, &router->stop);
    if (router->stop) break;
    if (got != 1 || length == 0) {
      p2p_logl(4, "error reading\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    int count = 0;
    lengths[count++] = length;
    while (count < ROUTER_READ_BATCH &&
           p2p_adapter_try_read(router->adapter, arena.data() + count * slot, slot, &length) == 1)
      lengths[count++] = length;
    // Acknowledgements that a later one of the pass makes redundant stay here.
    const std::uint8_t* frames[ROUTER_READ_BATCH];
    bool superseded[ROUTER_READ_BATCH];
    for (int i = 0; i < count; ++i) frames[i] = arena.data() + i * slot;
    if (count > 1) router->thinned_acks += ack_thinning_mark(frames, lengths, count, superseded);
    const bool logged = p2p_debug_level() <= 1;  // the per-frame lines, without their clock reads otherwise
    std::lock_guard<std::recursive_mutex> lock(router->lock);
    router->batching = true;
    for (int i = 0; i < count; ++i) {
      if (count > 1 && superseded[i]) continue;
      netpkt_reset(&router->read_view, frames[i], static_cast<std::uint32_t>(lengths[i]));
      if (logged) {
        p2p_logl(1, "read %d\n", static_cast<int>(lengths[i]));
        p2p_logl(1, "sending %ld\n", static_cast<long>(now_ms()));
      }
      router_route_outgoing(router, nullptr, &router->read_view);
      if (logged) p2p_logl(1, "sent %ld\n", static_cast<long>(now_ms()));
    }
    router->batching = false;
    sendPending(router);
  }
  netpkt_reset(&router->read_view, nullptr, 0);
}

// Hands the frames of one receive call to the stack in one go: one wake-up
// of the stack's driver for all of them instead of one for nearly each.
void handIncomingToStack(pproute* route) {
  if (p2p_adapter_batch_size(route->incoming) > 0) p2p_adapter_flush(route->router->adapter, route->incoming);
}

void wakeRoute(pproute* route) {
  const std::uint64_t one = 1;
  if (route->wake_fd >= 0) (void)!::write(route->wake_fd, &one, sizeof one);
}

// Takes what wakeRoute wrote, so that the next wait sleeps again.
void drainRouteWake(pproute* route) {
  std::uint64_t count = 0;
  if (route->wake_fd >= 0) (void)!::read(route->wake_fd, &count, sizeof count);
}

void routeThread(pproute* route) {
  pthread_setname_np(pthread_self(), "router route");
  tRouteOfThread = route;
  while (!route->stop) {
    // Drained before the flags are read: a change after this wakes the wait.
    drainRouteWake(route);
    if (route->stop) break;
    if (route->enabled) {
      route->receive(route->user_data);
      handIncomingToStack(route);
    } else {
      pollfd entry{route->wake_fd, POLLIN, 0};
      ::poll(&entry, 1, -1);
    }
  }
}

// The incoming checks: IPv4 only from the route's own peer address, ARP only
// with the peer's address as sender; everything else is dropped.
bool acceptedFromPeer(const pproute* route, const netpkt* view) {
  if (view->ip) return !route->router->rule_mode && netpkt_ip_src(view) == route->address;
  std::uint32_t sender = 0;
  return netpkt_arp_sender(view, &sender) && sender == route->address;
}

}  // namespace

p2p_router* router_new() { return new p2p_router(); }

void router_init(p2p_router* router, void* owner) { router->owner = owner; }

int router_start(p2p_router* router, p2p_adapter* adapter) {
  router->adapter = adapter;
  router->mtu = p2p_adapter_mtu(adapter);
  router->read_size = static_cast<std::uint32_t>(router->mtu) + kReadExtra;
  router->stop = false;
  try {
    router->read_thread = std::thread(readThread, router);
  } catch (const std::system_error&) {
    p2p_logl(4, "Error starting router read thread\n");
    return -1;
  }
  return 0;
}

void router_stop(p2p_router* router) {
  router->stop = true;
  if (router->adapter != nullptr) p2p_adapter_wake_readers(router->adapter);
}

void router_destroy(p2p_router* router) {
  router_stop(router);
  for (;;) {
    pproute* route = nullptr;
    {
      std::lock_guard<std::recursive_mutex> lock(router->lock);
      if (router->routes.empty()) break;
      route = router->routes.front();
    }
    router_remove_route(route);
  }
  if (router->read_thread.joinable()) router->read_thread.join();
}

void router_free(p2p_router* router) {
  if (!router) return;
  router_destroy(router);
  delete router;
}

int router_add_route(p2p_router* router, const char* peer, std::uint32_t address, int descriptor,
                     pproute_send_fn send, pproute_receive_fn receive, void* user_data, pproute** out) {
  *out = nullptr;
  p2p_logl(2, "Adding route peer %s dst %ld fd %d\n", peer ? peer : "", static_cast<long>(address), descriptor);
  auto* route = new pproute();
  route->router = router;
  route->peer = peer ? peer : "";
  route->address = address;
  route->descriptor = descriptor;
  route->send = send;
  route->receive = receive;
  route->user_data = user_data;
  route->incoming = p2p_adapter_batch_new();
  route->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::lock_guard<std::recursive_mutex> lock(router->lock);
  try {
    if (route->wake_fd < 0) throw std::system_error(errno, std::generic_category());
    route->wth = std::thread(routeThread, route);
  } catch (const std::system_error&) {
    p2p_logl(4, "Error starting router write thread\n");
    if (route->wake_fd >= 0) ::close(route->wake_fd);
    p2p_adapter_batch_free(route->incoming);
    delete route;
    return -1;
  }
  router->routes.push_back(route);
  p2p_logl(2, "Added route\n");
  *out = route;
  return 0;
}

void router_set_route_batch_send(pproute* route, pproute_send_batch_fn send_batch) {
  std::lock_guard<std::recursive_mutex> lock(route->router->lock);
  route->send_batch = send_batch;
}

void router_enable_route(pproute* route) {
  route->enabled = true;
  wakeRoute(route);
}
void router_disable_route(pproute* route) {
  route->enabled = false;
  wakeRoute(route);
}

void router_remove_route(pproute* route) {
  route->stop = true;
  wakeRoute(route);
  if (route->wth.joinable()) {
    p2p_logl(2, "pthread_join( pproute->wth, NULL ) In\n");
    route->wth.join();
    p2p_logl(2, "pthread_join( pproute->wth, NULL ) Out\n");
  }
  p2p_router* router = route->router;
  const std::uint32_t address = route->address;
  {
    std::lock_guard<std::recursive_mutex> routerLock(router->lock);
    std::lock_guard<std::recursive_mutex> routeLock(route->lock);
    auto& routes = router->routes;
    routes.erase(std::remove(routes.begin(), routes.end(), route), routes.end());
  }
  p2p_adapter_batch_free(route->incoming);  // its thread has ended: what it left is dropped
  if (route->wake_fd >= 0) ::close(route->wake_fd);
  delete route;
  // Nothing reaches the peer's address any more: the stack's connections to
  // it end now, so a transfer over the lost tunnel fails at once rather than
  // at its I/O time-out.
  if (router->adapter != nullptr && address != 0) p2p_adapter_abort_connections_to(address);
}

void router_route_outgoing(p2p_router* router, const char* peer, netpkt* view) {
  std::lock_guard<std::recursive_mutex> lock(router->lock);
  if (router->stop || view->length == 0) return;
  netpkt_parse(view);
  if (!view->ip) {
    if (peer) {
      if (pproute* route = findByPeer(router, peer)) sendTo(route, view);
    } else if (netpkt_ethertype(view) == kEtherArp) {
      flood(router, view);
    } else {
      ++router->dropped_outgoing;
    }
    return;
  }
  if (router->rule_mode) {
    ++router->dropped_outgoing;  // no rule can exist, so none lets it out
    return;
  }
  const std::uint32_t destination = netpkt_ip_dst(view);
  pproute* route = peer ? findByPeer(router, peer) : findByAddress(router, destination);
  if (route) {
    sendTo(route, view);
  } else if (!peer && (isBroadcast(router, destination) || isMulticast(destination))) {
    flood(router, view);
  } else {
    ++router->dropped_outgoing;
  }
}

namespace {

// Whether a frame from the route's peer may enter the stack: the route is
// enabled and the frame passes the source checks (a frame that fails them
// is counted). Under the route's lock.
bool admitted(pproute* route, const std::uint8_t* frame, int length) {
  if (!route->enabled || length <= 0) return false;
  netpkt_reset(&route->view, frame, static_cast<std::uint32_t>(length));
  netpkt_parse(&route->view);
  const bool accepted = acceptedFromPeer(route, &route->view);
  netpkt_reset(&route->view, nullptr, 0);
  if (!accepted) ++route->router->dropped_incoming;
  return accepted;
}

// The batch of the route's own thread, or null (at once) from any other.
p2p_adapter_batch* batchHere(pproute* route) { return tRouteOfThread == route ? route->incoming : nullptr; }

}  // namespace

int router_route_incoming(pproute* route, const std::uint8_t* frame, int length) {
  std::lock_guard<std::recursive_mutex> lock(route->lock);
  if (!admitted(route, frame, length)) return 0;
  std::size_t written = 0;
  if (p2p_adapter_batch* batch = batchHere(route)) {
    p2p_adapter_write_batched(route->router->adapter, batch, frame, static_cast<std::size_t>(length), &written);
  } else {
    p2p_adapter_write(route->router->adapter, frame, static_cast<std::size_t>(length), &written);
  }
  return 0;
}

int router_route_incoming_frame(pproute* route, p2p_adapter_frame* frame) {
  std::lock_guard<std::recursive_mutex> lock(route->lock);
  if (!admitted(route, p2p_adapter_frame_bytes(frame), static_cast<int>(p2p_adapter_frame_length(frame)))) {
    p2p_adapter_frame_free(frame);
    return 0;
  }
  p2p_adapter_write_frame(route->router->adapter, batchHere(route), frame);
  return 0;
}

int router_wait_readable(int sock) {
  pproute* route = tRouteOfThread;
  pollfd entries[2] = {{sock, POLLIN, 0}, {route != nullptr ? route->wake_fd : -1, POLLIN, 0}};
  for (;;) {
    const int ready = ::poll(entries, route != nullptr ? 2 : 1, route != nullptr ? -1 : 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready;
    return entries[0].revents != 0 ? 1 : 0;
  }
}

void router_wait_released() {
  pproute* route = tRouteOfThread;
  if (route == nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  pollfd entry{route->wake_fd, POLLIN, 0};
  while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
  }
}

void router_set_rule_mode(p2p_router* router, bool on) {
  std::lock_guard<std::recursive_mutex> lock(router->lock);
  std::vector<std::unique_lock<std::recursive_mutex>> held;
  for (pproute* route : router->routes) held.emplace_back(route->lock);
  router->rule_mode = on;
}

int router_route_count(p2p_router* router) {
  std::lock_guard<std::recursive_mutex> lock(router->lock);
  return static_cast<int>(router->routes.size());
}

std::uint64_t router_dropped_incoming(p2p_router* router) { return router->dropped_incoming; }
std::uint64_t router_dropped_outgoing(p2p_router* router) { return router->dropped_outgoing; }
std::uint64_t router_thinned_acks(p2p_router* router) { return router->thinned_acks; }
const char* route_peer(const pproute* route) { return route->peer.c_str(); }
