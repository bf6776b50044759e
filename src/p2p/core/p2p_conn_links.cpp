/*
 * Brings up the socket of one peer connection, from either end, and hands it to the context's link
 * hooks. The connecting thread opens the way to the target, asks the relay if the try is assisted,
 * trades probes on UDP and runs the hello as role 0. The accepting thread announces that it is
 * listening, waits for the peer and runs the hello as role 1, except where forwarding takes the
 * TCP link. Each thread works from a copy of the target taken at its start. The order of
 * announcement, probes and hello must match at both ends, or each end waits for the other.
 */
#include "p2p/core/p2p_conn_links.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include "p2p/core/p2p_conn_messages.h"
#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_data_path.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/sock.h"

namespace {

// Length of one poll slice. The poll watches only the socket, so this is also about how long a
// close or stop can go unnoticed.
constexpr int kStepMs = 10;

bool ended(p2pconn* record) { return p2pconn_failed(record) || record->context->stopping; }

// A copy of the record's target, so that a thread can connect and wait without holding
// status_lock. Changes made to the record later do not show up in it.
struct link_target {
  std::string addr;
  int port = 0;
  int transport = P2P_TCP;
  bool assisted = false;
};

link_target target_of(p2pconn* record) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  return {record->peer_addr, record->peer_port, record->conn_type, record->assisted};
}

// Logs the message and records the code as the record's error. The flag only chooses between the
// log call without a level and the one at error level.
void fail(p2pconn* record, int code, const char* message, bool every_level) {
  if (every_level)
    p2p_log("%s: %s\n", record->peer.c_str(), message);
  else
    p2p_logl(P2P_LOG_ERROR, "%s: %s\n", record->peer.c_str(), message);
  p2pconn_set_error(record, code, nullptr);
}

// The hello exchange through the context's link hooks, then the link in
// service until it ends.
void hello_and_serve(p2pconn* record, int link_role, const std::string& addr, int port, const char* failure) {
  const p2p_link_ops& ops = record->context->link_ops;
  const int transport = target_of(record).transport;
  // A context without a hello hook fails here too. The end is tested again after a good hello,
  // because the record may have failed or the context begun to stop meanwhile, and such a link
  // must not go into service.
  if (ops.hello == nullptr ||
      !ops.hello(record, record->sock, link_role, transport, addr.c_str(), port, ops.owner) || ended(record)) {
    if (!record->closing) fail(record, P2P_ERR_HELLO, failure, true);
    return;
  }
  p2p_logl(P2P_LOG_DETAIL, "%s: Peer connection processed\n", record->peer.c_str());
  if (ops.in_service != nullptr) ops.in_service(record, ops.owner);
}

// Waits until sock is readable or the record ends; false on the end.
bool wait_readable(p2pconn* record, int sock, int timeout_ms) {
  // A negative timeout puts this moment in the past, but the test below looks at it only for
  // timeouts of 0 or more, so -1 waits without limit. With 25 the slices end at about 10, 20 and
  // 30 ms, and the third one gives up.
  const std::int64_t until = mono_ms() + timeout_ms;
  while (!record->closing && !record->context->stopping) {
    pollfd entry{sock, POLLIN, 0};
    const int ready = ::poll(&entry, 1, kStepMs);
    // poll also returns a positive count for an error or hangup on the socket, so true does not
    // promise that the caller's next call succeeds.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (timeout_ms >= 0 && mono_ms() >= until) return false;
  }
  return false;
}

// Takes the client socket as the record's link; a stop that ran in between
// shuts it down (the release that shut the old socket did not see it).
void take_socket(p2pconn* record, int client) {
  // The new socket is stored before the flags are read. The other way round, a stop could fall
  // between the two steps, shut only the old socket and go unseen here.
  sock_close(record->sock.exchange(client));
  if (record->closing || record->context->stopping) ::shutdown(client, SHUT_RDWR);
}

void accept_tcp_direct(p2pconn* record) {
  const int listener = record->sock;
  if (listener < 0 || sock_listen1(listener) != 0) {
    fail(record, P2P_ERR_ACCEPT_PEER, "Error accepting connection from peer", true);
    return;
  }
  // The socket already listens when the server is told, so a peer that connects at once finds it
  // open.
  p2pconn_send_listening(record);
  p2p_logl(P2P_LOG_INFO, "%s: P2P Accepting Connections %s\n", record->peer.c_str(), record->peer.c_str());
  for (;;) {
    if (!wait_readable(record, listener, -1)) {
      if (!record->closing) fail(record, P2P_ERR_ACCEPT_PEER, "Error accepting connection from peer", true);
      return;
    }
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const int client = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
    if (client < 0) {
      // These errors concern an interrupted call or a client that went away before it was
      // accepted; the listener is still good, so the wait goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      fail(record, P2P_ERR_ACCEPT_PEER, "Error accepting connection from peer", true);
      return;
    }
    const std::string addr = addr_to_text(from.sin_addr);
    if (!p2pconn_announced(record, addr)) {
      // Only the peer the server announced may take the link.
      p2p_logl(P2P_LOG_WARNING, "%s: Client %s not announced, closed\n", record->peer.c_str(), addr.c_str());
      sock_close(client);
      continue;
    }
    p2p_logl(P2P_LOG_INFO, "%s: P2P Server Connected %s\n", record->peer.c_str(), record->peer.c_str());
    const int port = ntohs(from.sin_port);
    take_socket(record, client);
    p2p_logl(P2P_LOG_INFO, "%s: Client Address %s:%d\n", record->peer.c_str(), addr.c_str(), port);
    hello_and_serve(record, 1, addr, port, "Error processing peer connection");
    return;
  }
}

void accept_udp(p2pconn* record, const link_target& target) {
  // With a relay the far address is known beforehand, so the socket is connected and the relay's
  // consent obtained before the server hears that this end is ready.
  if (target.assisted) {
    if (sock_connect_socket(record->sock, target.addr.c_str(), target.port, true, false) != 0) {
      fail(record, P2P_ERR_ASSIST_UDP, "Error opening connection for peer", true);
      return;
    }
    if (p2pconn_assist(record) != 1) {
      fail(record, P2P_ERR_ASSIST, "Error opening assist", false);
      return;
    }
  }
  p2pconn_send_listening(record);
  sockaddr_in from{};
  // A direct peer may show up from another address or port than the announced one, so the probe's
  // sender is taken as the target. Through the relay the target stays as it was, and no sender is
  // asked for.
  if (!p2pconn_wait_probe(record, target.assisted ? nullptr : &from, p2p_timing().ready_extra_ms, nullptr)) {
    if (!record->closing) fail(record, P2P_ERR_NO_PROBE_ACCEPT, "Error creating connection with peer", true);
    return;
  }
  std::string addr = target.addr;
  int port = target.port;
  if (!target.assisted) {
    addr = addr_to_text(from.sin_addr);
    port = ntohs(from.sin_port);
    p2p_logl(P2P_LOG_INFO, "%s: Client Address %s:%d\n", record->peer.c_str(), addr.c_str(), port);
    {
      // p2pconn_announced and target_of read these two fields under the same lock, so they see the
      // address and port change together.
      std::lock_guard<std::recursive_mutex> lock(record->status_lock);
      record->peer_addr = addr;
      record->peer_port = port;
    }
    p2p_logl(P2P_LOG_INFO, "%s: P2P Connect Connection %s %d\n", record->peer.c_str(), addr.c_str(), port);
    if (sock_connect_socket(record->sock, addr.c_str(), port, true, false) != 0) {
      fail(record, P2P_ERR_UDP_CONNECT, "Error opening connection for peer", true);
      return;
    }
  }
  // The connecting end sent its probe first and waits for this one before it begins its hello.
  p2pconn_send_probe(record);
  hello_and_serve(record, 1, addr, port, "Error processing peer connection");
}

}  // namespace

bool p2pconn_announced(p2pconn* record, const std::string& address) {
  std::lock_guard<std::recursive_mutex> lock(record->status_lock);
  // The empty text is refused first, since an unset address in the record would otherwise match
  // it. The comparison is by exact text.
  return !address.empty() && (address == record->peer_addr || address == record->direct_addr);
}

void p2pconn_punch(p2pconn* record) {
  static const char punch[3] = {'\xFF', '\xFF', '\xFF'};
  const link_target target = target_of(record);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(target.port));
  // Only a numeric IPv4 address can be punched to; for a host name or an empty address nothing is
  // sent and the caller is not told.
  if (inet_pton(AF_INET, target.addr.c_str(), &to.sin_addr) != 1) return;
  sock_send_to(record->sock, punch, sizeof punch, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void p2pconn_connect_thread(p2pconn* record) {
  pthread_setname_np(pthread_self(), "p2p link");
  const link_target target = target_of(record);
  const bool udp = target.transport == P2P_UDP;
  if (udp) p2p_logl(P2P_LOG_INFO, "%s: P2P Connect Connection %s %d\n", record->peer.c_str(), target.addr.c_str(),
                    target.port);
  if (sock_connect_socket(record->sock, target.addr.c_str(), target.port, udp, !udp && target.assisted) != 0) {
    if (!record->closing) fail(record, P2P_ERR_CONNECT_PEER, "Error opening connection to peer", true);
    return;
  }
  if (!udp) p2p_logl(P2P_LOG_INFO, "%s: P2P Client Connected %s\n", record->peer.c_str(), record->peer.c_str());
  // The relay has to agree before the probe or the hello goes out, as both travel over this same
  // socket.
  if (target.assisted && p2pconn_assist(record) != 1) {
    fail(record, P2P_ERR_ASSIST, "Error opening assist", false);
    return;
  }
  if (udp) {
    // This probe must go out before the wait: the accepting end answers only after it has received
    // one, so waiting first would leave both ends silent until the time runs out.
    p2pconn_send_probe(record);
    const p2p_timings& t = p2p_timing();
    if (!p2pconn_wait_probe(record, nullptr, t.data_check_ms, nullptr)) {
      if (!record->closing) fail(record, P2P_ERR_NO_PROBE_CONNECT, "Error creating connection with peer", true);
      return;
    }
    p2p_logl(P2P_LOG_INFO, "%s: P2P Client Connected\n", record->peer.c_str());
  }
  hello_and_serve(record, 0, target.addr, target.port, "Error handling peer connection");
}

// Picks one of four ways to take the peer: TCP while forwarding runs, UDP, direct TCP, or TCP
// through the relay. In the last case this end also connects outwards, because both ends meet at
// the relay.
void p2pconn_accept_thread(p2pconn* record) {
  pthread_setname_np(pthread_self(), "p2p link");
  p2p_context* context = record->context;
  const link_target target = target_of(record);
  // With forwarding, this thread accepts nothing itself and runs no hello. It announces the try,
  // checks every 100 ms whether the record has been marked accepted, and then puts the link in
  // service.
  if (target.transport == P2P_TCP && context->forward_running) {
    p2pconn_send_listening(record);
    while (!record->accepted && !ended(record)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop can also finish because the record ended, so both conditions are tested again; an
    // end wins even over an accepted link.
    if (record->accepted && !ended(record) && context->link_ops.in_service != nullptr)
      context->link_ops.in_service(record, context->link_ops.owner);
    return;
  }
  p2pconn_set_status(record, 8);
  if (target.transport == P2P_UDP) {
    accept_udp(record, target);
    return;
  }
  if (!target.assisted) {
    accept_tcp_direct(record);
    return;
  }
  p2p_logl(P2P_LOG_DETAIL, "%s: paddr %s pport %d\n", record->peer.c_str(), target.addr.c_str(), target.port);
  if (sock_connect_socket(record->sock, target.addr.c_str(), target.port, false, true) != 0) {
    if (!record->closing) fail(record, P2P_ERR_CONNECT_PEER, "Error opening connection to peer", true);
    return;
  }
  if (p2pconn_assist(record) != 1) {
    fail(record, P2P_ERR_ASSIST, "Error opening assist", false);
    return;
  }
  // Sent only once the relay has agreed, so the server does not hear of a ready end whose relay
  // link failed.
  p2pconn_send_listening(record);
  hello_and_serve(record, 1, target.addr, target.port, "Error handling peer connection");
}
