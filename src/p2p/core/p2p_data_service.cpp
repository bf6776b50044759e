// A peer link in service: the data check, the route into the packet router,
// the connected message, keep-alives, and every frame each way.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "p2p/adapter/p2p_adapter.h"
#include "p2p/core/p2p_conn_links.h"
#include "p2p/core/p2p_conn_messages.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_data_path.h"
#include "p2p/core/router.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/sock.h"

namespace {

constexpr int kProbeWaitStepMs = 100;  // a wait for a probe looks at the record's close this often
constexpr std::size_t kReceiveBytes = 65536;  // one TCP read of the route's receive
constexpr int kReceiveDatagrams = 32;        // one UDP receive of the route's receive

bool link_ended(p2pconn* record) { return record->closing || record->context->stopping; }

// Waits until the mono_ms() time until, or less when the record closes or
// fails (woken by p2p_wake); false when it did.
bool link_nap_until(p2pconn* record, std::int64_t until) {
  p2p_context* context = record->context;
  for (;;) {
    const std::uint64_t seen = p2p_wake_count(context);
    if (link_ended(record) || p2pconn_failed(record)) return false;
    if (mono_ms() >= until) return true;
    p2p_wait_for_wake(context, seen, until);
  }
}

bool link_nap(p2pconn* record, int ms) { return link_nap_until(record, mono_ms() + ms); }

struct link_view {
  int conn_type = P2P_TCP;
  bool assisted = false;
  int role = 0;
  std::string peer;
  std::string peer_ip;
};

link_view view_of(p2pconn* record) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  return {record->conn_type, record->assisted, record->role, record->peer, record->peer_ip};
}

struct probe_watch {
  p2pconn* record;
  bool came;
};

void watch_payload(const std::uint8_t* payload, std::size_t length, void* user) {
  auto* watch = static_cast<probe_watch*>(user);
  if (p2p_is_keepalive(payload, length)) {
    watch->record->last_recv_ms = mono_ms();
    watch->came = true;
    p2p_logl(P2P_LOG_INFO, "%s: recvd data\n", watch->record->peer.c_str());
  } else {
    p2pconn_deliver(watch->record, payload, length);
  }
}

void deliver_payload(const std::uint8_t* payload, std::size_t length, void* user) {
  p2pconn_deliver(static_cast<p2pconn*>(user), payload, length);
}

// The data check: probes each way, so that both ends know data flows.
// 1 passed, 0 failed, -1 the record closed.
int data_check(p2pconn* record, const link_view& link) {
  const p2p_timings& t = p2p_timing();
  const bool one_round = link.conn_type == P2P_UDP || link.assisted;
  int rounds = one_round ? 1 : static_cast<int>(record->context->options.connection_data_num);
  if (rounds < 1) rounds = 1;
  const int unit = t.data_check_unit_ms;
  int time_ms = rounds * t.data_check_factor * unit;
  if ((link.role == 0) == one_round) {
    time_ms += unit;
  } else if (!link_nap(record, unit)) {
    return -1;
  }
  for (int round = 0; round < rounds; ++round) {
    if (link_ended(record)) return -1;
    if (link.role == 0 && !p2pconn_send_probe(record)) return 0;
    int spent = 0;
    const bool came = p2pconn_wait_probe(record, nullptr, time_ms, &spent);
    if (link_ended(record)) return -1;
    if (!came) return 0;
    if (link.role != 0 && !p2pconn_send_probe(record)) return 0;
    time_ms -= spent;
    if (round + 1 < rounds && time_ms < 1) return 0;
  }
  return 1;
}

// Adds and enables the route to the peer; false after recording the error.
bool add_route(p2pconn* record, const link_view& link) {
  auto* router = static_cast<p2p_router*>(record->context->router);
  in_addr address{};
  pproute* route = nullptr;
  if (router == nullptr || inet_pton(AF_INET, link.peer_ip.c_str(), &address) != 1 ||
      router_add_route(router, link.peer.c_str(), address.s_addr, 0, p2pconn_send, p2pconn_receive, record,
                       &route) != 0) {
    p2p_log("%s: Error adding route\n", link.peer.c_str());
    p2pconn_set_error(record, P2P_ERR_ROUTE, nullptr);
    return false;
  }
  if (route == nullptr) {
    p2pconn_set_error(record, P2P_ERR_NO_PROBE_CONNECT, nullptr);
    return false;
  }
  record->route = route;
  router_set_route_batch_send(route, p2pconn_send_batch);
  router_enable_route(route);
  return true;
}

void report_link_up(p2pconn* record, const link_view& link) {
  std::lock_guard<std::mutex> ops(record->ops_lock);
  if (record->conn_ops == nullptr) return;
  p2p_logl(P2P_LOG_INFO, "%s: Connected\n", link.peer.c_str());
  if (record->conn_ops->on_link_up != nullptr)
    record->conn_ops->on_link_up(link.peer.c_str(), link.peer_ip.c_str(), record->owner);
}

// After 15 s without a frame sent, one keep-alive; until the record fails.
// The thread sleeps until the keep-alive is due (or the record closes or
// fails), never in short steps: an idle link costs no wake-ups between.
void keep_alive(p2pconn* record) {
  const p2p_timings& t = p2p_timing();
  record->last_send_ms = mono_ms();
  while (!p2pconn_failed(record) && !record->context->stopping) {
    if (p2pconn_pending(record)) {
      // Until the server's connected command makes the link connected
      // (status 16 wakes this), at most a tick.
      link_nap(record, t.alive_tick_ms);
      continue;
    }
    const std::int64_t due = record->last_send_ms + t.idle_unit_ms;
    if (mono_ms() < due) {
      link_nap_until(record, due);
      continue;  // a frame sent meanwhile moved the keep-alive on
    }
    if (!p2pconn_failed(record)) p2pconn_send_probe(record);
  }
}

}  // namespace

void p2pconn_in_service(p2pconn* record, void*) {
  if (p2pconn_failed(record)) return;
  const link_view link = view_of(record);
  p2p_logl(P2P_LOG_INFO, "%s: Initial connection\n", link.peer.c_str());
  p2pconn_set_status(record, 12);
  p2pconn_set_status(record, 13);
  // Each frame is one write: Nagle would hold the small ones (the stack's ACKs) back.
  const int no_delay = 1;
  if (link.conn_type == P2P_TCP) ::setsockopt(record->sock, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
  if (record->context->options.connection_check_data) {
    const int checked = data_check(record, link);
    if (checked < 0) return;
    if (checked == 0) {
      p2p_logl(P2P_LOG_INFO, "%s: Unable to finish data negotiation %s\n", link.peer.c_str(), link.peer.c_str());
      p2pconn_set_error(record, P2P_ERR_DATA_CHECK, nullptr);
      return;
    }
  }
  if (link_ended(record)) return;
  if (!add_route(record, link)) return;
  p2pconn_set_status(record, 14);
  report_link_up(record, link);
  if (!link_ended(record)) {
    p2p_logl(P2P_LOG_DETAIL, "%s: Send connected\n", link.peer.c_str());
    p2p_logl(P2P_LOG_INFO, "%s: ppip %s %s\n", link.peer.c_str(), link.peer.c_str(), link.peer_ip.c_str());
    if (!p2pconn_send_connected(record)) {
      p2p_logl(P2P_LOG_ERROR, "%s: Error communicating with server\n", link.peer.c_str());
      p2pconn_set_error(record, P2P_ERR_SERVER_SILENT, nullptr);
      return;
    }
  }
  p2pconn_set_status(record, 15);
  if (!link_ended(record)) {
    // The server's connected command may have come first: then it found
    // status 14 and left status 16 to this check (checked and set under one
    // hold of status_lock, so only one of the two sets it).
    std::lock_guard<std::mutex> send(record->send_lock);
    std::lock_guard<std::recursive_mutex> status(record->status_lock);
    if (record->status > 12 && record->connected_reported && record->status == 15 && !p2pconn_failed(record))
      p2pconn_set_status(record, 16);
  }
  keep_alive(record);
}

namespace {

// Appends one payload as it goes on the wire (encrypted when the link is,
// framed on TCP) to wire; false (wire as it was) when it cannot be sent. The
// caller holds send_lock.
bool append_wire_payload(p2pconn* record, const std::uint8_t* payload, std::size_t size, bool tcp,
                         std::vector<std::uint8_t>& wire) {
  const bool encrypt = record->enc_active && size > P2P_SMALL_PAYLOAD;
  const std::size_t payload_size = encrypt ? p2p_link_payload_size(record->send_engine, size) : size;
  if (payload_size > P2P_FRAME_PAYLOAD_MAX || (encrypt && payload_size == 0)) {
    p2p_logl(P2P_LOG_ERROR, "%s: Error sending packet\n", record->peer.c_str());
    return false;
  }
  // The frame's head, the payload (encrypted in place), its end.
  const std::size_t start = wire.size();
  const std::size_t head = tcp ? 3 : 0;
  wire.resize(start + head + payload_size + (tcp ? 1 : 0));
  std::uint8_t* at = wire.data() + start;
  if (encrypt) {
    if (p2pconn_encrypt_into(record, payload, size, at + head, payload_size) != payload_size) {
      p2p_logl(P2P_LOG_ERROR, "%s: Error encrypting packet\n", record->peer.c_str());
      wire.resize(start);
      return false;  // never the frame in plain text
    }
    p2p_logl(P2P_LOG_DETAIL, "encrypted %d %d\n", static_cast<int>(size), static_cast<int>(payload_size));
  } else if (size > 0) {
    std::memcpy(at + head, payload, size);
  }
  p2p_logl(P2P_LOG_DETAIL, "cntype %d onbytes %d\n", record->conn_type, static_cast<int>(payload_size));
  if (tcp) {
    at[0] = P2P_FRAME_MARKER;
    at[1] = static_cast<std::uint8_t>(payload_size >> 8);
    at[2] = static_cast<std::uint8_t>(payload_size & 0xFF);
    wire.back() = P2P_FRAME_MARKER;
  }
  p2p_logl(P2P_LOG_DETAIL, "nbytes =%d\n", static_cast<int>(wire.size() - start));
  return true;
}

// The buffer a sending thread builds its writes in (one per thread: the
// router's read thread and the link thread send; both hold send_lock).
std::vector<std::uint8_t>& send_buffer() {
  thread_local std::vector<std::uint8_t> wire;
  wire.clear();
  return wire;
}

}  // namespace

int p2pconn_send(const std::uint8_t* payload, int length, void* user_data) {
  auto* record = static_cast<p2pconn*>(user_data);
  if (payload == nullptr || length < 0) return -1;
  std::lock_guard<std::mutex> lock(record->send_lock);
  const bool tcp = record->conn_type == P2P_TCP;
  std::vector<std::uint8_t>& wire = send_buffer();
  if (!append_wire_payload(record, payload, static_cast<std::size_t>(length), tcp, wire)) return -1;
  const int sock = record->sock;
  // A stream must never carry part of a frame: its rest follows at once.
  const std::size_t sent =
      tcp ? sock_send_all(sock, wire.data(), wire.size())
          : static_cast<std::size_t>(std::max<ssize_t>(0, ::send(sock, wire.data(), wire.size(), MSG_NOSIGNAL)));
  record->last_send_ms = mono_ms();
  if (sent != wire.size()) {
    p2p_logl(P2P_LOG_ERROR, "%s: Error sending packet\n", record->peer.c_str());
    return -1;
  }
  p2p_logl(P2P_LOG_INFO, "+\n");
  return static_cast<int>(sent);
}

int p2pconn_send_batch(const std::uint8_t* const* frames, const int* lengths, int count, void* user_data) {
  auto* record = static_cast<p2pconn*>(user_data);
  std::lock_guard<std::mutex> lock(record->send_lock);
  const bool tcp = record->conn_type == P2P_TCP;
  std::vector<std::uint8_t>& wire = send_buffer();
  // Where each payload starts in wire (UDP: one datagram each).
  thread_local std::vector<std::size_t> starts;
  starts.clear();
  for (int i = 0; i < count; ++i) {
    if (frames[i] == nullptr || lengths[i] < 0) continue;
    const std::size_t start = wire.size();
    if (append_wire_payload(record, frames[i], static_cast<std::size_t>(lengths[i]), tcp, wire)) starts.push_back(start);
  }
  if (starts.empty()) return 0;
  const int sock = record->sock;
  int sent = 0;
  if (tcp) {
    // Whole frames, one after the other, in one write where the socket takes them.
    if (sock_send_all(sock, wire.data(), wire.size()) == wire.size()) sent = static_cast<int>(starts.size());
  } else {
    thread_local std::vector<mmsghdr> messages;
    thread_local std::vector<iovec> pieces;
    messages.assign(starts.size(), mmsghdr{});
    pieces.resize(starts.size());
    for (std::size_t i = 0; i < starts.size(); ++i) {
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : wire.size();
      pieces[i] = {wire.data() + starts[i], end - starts[i]};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (std::size_t done = 0; done < messages.size();) {
      const int n = ::sendmmsg(sock, messages.data() + done, static_cast<unsigned>(messages.size() - done), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
      sent = static_cast<int>(done);
    }
  }
  record->last_send_ms = mono_ms();
  if (sent != static_cast<int>(starts.size())) p2p_logl(P2P_LOG_ERROR, "%s: Error sending packet\n", record->peer.c_str());
  return sent;
}

// One receive: what the link has waiting, several frames per system call
// (a TCP read of up to kReceiveBytes, or up to kReceiveDatagrams datagrams on
// UDP); when nothing is there yet it waits for the link or for the router to
// want its thread back (router_wait_readable), not in steps of its own.
void p2pconn_receive(void* user_data) {
  auto* record = static_cast<p2pconn*>(user_data);
  const int sock = record->sock;
  if (record->conn_type == P2P_UDP) {
    thread_local std::vector<std::uint8_t> space(kReceiveDatagrams * P2P_LINK_READ_MAX);
    mmsghdr messages[kReceiveDatagrams]{};
    iovec pieces[kReceiveDatagrams];
    for (int i = 0; i < kReceiveDatagrams; ++i) {
      pieces[i] = {space.data() + i * P2P_LINK_READ_MAX, P2P_LINK_READ_MAX};
      messages[i].msg_hdr.msg_iov = &pieces[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
    int got = ::recvmmsg(sock, messages, kReceiveDatagrams, MSG_DONTWAIT, nullptr);
    if (got < 0 && errno == EAGAIN) {
      if (router_wait_readable(sock) <= 0) return;
      got = ::recvmmsg(sock, messages, kReceiveDatagrams, MSG_DONTWAIT, nullptr);
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got < 0) {
      router_wait_released();  // a broken link reads nothing until its route goes
      return;
    }
    for (int i = 0; i < got; ++i) p2pconn_deliver(record, space.data() + i * P2P_LINK_READ_MAX, messages[i].msg_len);
    return;
  }
  thread_local std::vector<std::uint8_t> buffer(kReceiveBytes);
  ssize_t got = ::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (got < 0 && errno == EAGAIN) {
    if (router_wait_readable(sock) <= 0) return;
    got = ::recv(sock, buffer.data(), buffer.size(), MSG_DONTWAIT);
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (got <= 0) {
    router_wait_released();  // a closed link reads nothing until its route goes
    return;
  }
  p2p_logl(P2P_LOG_DETAIL, "orbytes = %d\n", static_cast<int>(got));
  p2p_unframe(record->partial, buffer.data(), static_cast<std::size_t>(got), deliver_payload, record);
}

void p2pconn_deliver(p2pconn* record, const std::uint8_t* payload, std::size_t length) {
  p2p_logl(P2P_LOG_INFO, ".\n");
  if (length == 0) return;
  record->last_recv_ms = mono_ms();
  if (p2p_is_keepalive(payload, length)) {
    p2p_logl(P2P_LOG_INFO, "-\n");
    return;
  }
  pproute* route = record->route;  // null before the link is in service: nowhere to go
  if (!record->enc_active) {
    if (route == nullptr) return;
    p2p_logl(P2P_LOG_DETAIL, "data %ld nbytes %d enc 0\n", static_cast<long>(now_ms()), static_cast<int>(length));
    router_route_incoming(route, payload, static_cast<int>(length));
    return;
  }
  // Decrypted straight into the stack's buffer, so the frame's bytes are
  // written once. Decrypted even when it cannot go anywhere: a cipher that
  // runs on from frame to frame must stay in step with the peer's.
  const std::size_t room = length - 1;
  p2p_adapter_frame* frame = room > 0 ? p2p_adapter_frame_new(room) : nullptr;
  std::size_t got = 0;
  if (frame) {
    got = p2pconn_decrypt_into(record, payload, length, p2p_adapter_frame_bytes(frame), room);
  } else {
    thread_local std::vector<std::uint8_t> spare;
    if (p2pconn_decrypt(record, payload, length, &spare)) got = spare.size();
  }
  if (got == 0 || frame == nullptr || route == nullptr) {
    p2p_adapter_frame_free(frame);
    return;
  }
  p2p_adapter_frame_trim(frame, got);
  p2p_logl(P2P_LOG_DETAIL, "decrypted %d %d\n", static_cast<int>(length), static_cast<int>(got));
  p2p_logl(P2P_LOG_DETAIL, "data %ld nbytes %d enc 1\n", static_cast<long>(now_ms()), static_cast<int>(got));
  router_route_incoming_frame(route, frame);
}

bool p2pconn_send_probe(p2pconn* record) {
  static const std::uint8_t probe[2] = {0xFF, 0xFF};
  p2p_logl(P2P_LOG_INFO, "*\n");
  const bool sent = p2pconn_send(probe, sizeof probe, record) > 0;
  if (sent) p2p_logl(P2P_LOG_INFO, "sent data\n");
  return sent;
}

bool p2pconn_wait_probe(p2pconn* record, sockaddr_in* from, int time_ms, int* spent_ms) {
  const std::int64_t start = mono_ms();
  const int sock = record->sock;
  const bool udp = view_of(record).conn_type == P2P_UDP;
  probe_watch watch{record, false};
  while (!watch.came && !link_ended(record) && mono_ms() - start < time_ms) {
    pollfd entry{sock, POLLIN, 0};
    const std::int64_t left = time_ms - (mono_ms() - start);
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(0, std::min<std::int64_t>(left, kProbeWaitStepMs))));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    p2p_logl(P2P_LOG_INFO, "recv pkt\n");
    std::uint8_t buffer[P2P_LINK_READ_MAX];
    sockaddr_in sender{};
    socklen_t sender_length = sizeof sender;
    const ssize_t got = ::recvfrom(sock, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&sender), &sender_length);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0 || (got == 0 && !udp)) break;
    p2p_logl(P2P_LOG_INFO, "recvd pkt %d\n", static_cast<int>(got));
    const auto length = static_cast<std::size_t>(got);
    if (!udp) {
      p2p_unframe(record->partial, buffer, length, watch_payload, &watch);
      continue;
    }
    // Only the peer the server announced may answer an unconnected socket.
    if (from != nullptr && !p2pconn_announced(record, addr_to_text(sender.sin_addr))) continue;
    watch_payload(buffer, length, &watch);
    if (watch.came && from != nullptr) *from = sender;
  }
  const std::int64_t spent = mono_ms() - start;
  p2p_logl(P2P_LOG_DETAIL, "etime = %ld\n", static_cast<long>(spent));
  if (spent_ms != nullptr) *spent_ms = static_cast<int>(spent);
  return watch.came;
}

void p2pconn_release_link(p2pconn* record) {
  if (pproute* route = record->route.exchange(nullptr)) {
    router_disable_route(route);
    router_remove_route(route);
  }
  {
    std::lock_guard<std::mutex> send(record->send_lock);
    p2pconn_release_keys(record);
  }
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  record->partial.clear();
  record->peer_mac.clear();
}

void p2p_data_path_install(p2p_context* context) {
  context->link_ops.owner = nullptr;
  context->link_ops.hello = p2pconn_hello;
  context->link_ops.in_service = p2pconn_in_service;
}
