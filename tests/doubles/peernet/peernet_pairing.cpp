// The control double's side of the signalling between two ends: connection
// numbers, passing requests and accepts between nodes and scripted devices,
// connect information (4) to both ends, and the follow-up messages.
#include <cstdlib>
#include <strings.h>

#include "doubles/peernet/peernet_double.h"

namespace halvio::test {
namespace {

bool sameName(const std::string& a, const std::string& b) { return ::strcasecmp(a.c_str(), b.c_str()) == 0; }

// Reads the leading number and ignores what follows, so "3-1" gives 3; text with no number at its
// start, such as "a5" or "", gives the fallback.
int number(const std::string& text, int fallback) {
  if (text.empty()) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return end == text.c_str() ? fallback : static_cast<int>(value);
}

// 0 means no usable number. Checking the digits first refuses signs and spaces that strtoull would
// take, and the limit of 18 digits keeps the value below 10^18, well inside 64 bits.
std::uint64_t connectionNumber(const std::string& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return 0;
  return std::strtoull(text.c_str(), nullptr, 10);
}

// The cipher for both ends: the first id of the requester's "enc_types"
// ("id-preference,...") that the acceptor offers too; 0 when either offers
// none ("0-0").
int chooseCipher(const std::string& requester, const std::string& acceptor) {
  auto ids = [](const std::string& list) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at < list.size()) {
      std::size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      // For "3-1,1-2" this yields 3, then 1; the part after the dash is not used. An entry without
      // a dash still works, since number() stops at the comma. Id 0 is left out, which makes "0-0"
      // an empty list.
      const int id = number(list.substr(at, list.find('-', at) - at), 0);
      if (id > 0) out.push_back(id);
      at = end + 1;
    }
    return out;
  };
  const std::vector<int> offered = ids(acceptor);
  // The requester's order decides: "3-1,1-2" against "1-1,3-2" gives 3.
  for (int id : ids(requester))
    for (int other : offered)
      if (id == other) return id;
  return 0;
}

}  // namespace

PeernetDevice& PeernetControlDouble::addDevice(const std::string& name) {
  auto device = std::make_unique<PeernetDevice>(*this, name);
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.push_back(std::move(device));
  return *devices_.back();
}

// Takes no lock, because callers such as deviceAccepted already hold mutex_, and a std::mutex must
// not be locked twice by one thread. Null means the name belongs to no device; connectRequest and
// sendLine then treat it as an ordinary node.
PeernetDevice* PeernetControlDouble::findDevice(const std::string& name) const {
  for (const auto& device : devices_)
    if (sameName(device->name(), name)) return device.get();
  return nullptr;
}

void PeernetControlDouble::setLineNotifier(std::function<void(const std::string&)> notify) {
  std::lock_guard<std::mutex> lock(mutex_);
  notify_ = std::move(notify);
}

void PeernetControlDouble::setTunnelAddressOf(const std::string& node, const std::string& ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  node_tunnel_ip_[node] = ip;
}

void PeernetControlDouble::setNextConnection(std::uint64_t number) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_connection_ = number;
}

std::uint64_t PeernetControlDouble::takeConnectionNumber() {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_connection_++;
}

std::vector<PeernetControlDouble::Try> PeernetControlDouble::tries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tries_;
}

std::vector<PeernetControlDouble::Try> PeernetControlDouble::tries(const std::string& node) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Try> out;
  for (const Try& entry : tries_)
    if (sameName(entry.node, node)) out.push_back(entry);
  return out;
}

std::vector<PeernetFields> PeernetControlDouble::linesSentTo(const std::string& node) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = lines_sent_.find(node);
  return found == lines_sent_.end() ? std::vector<PeernetFields>() : found->second;
}

bool PeernetControlDouble::waitForLine(const std::string& node, int command, std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts lines from the whole run, not just those sent after the call, so a line already sent
  // satisfies the wait at once. sendLine wakes the wait; a timeout returns false. A node with no
  // line yet gives false even for n = 0.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    std::size_t seen = 0;
    auto found = lines_sent_.find(node);
    if (found == lines_sent_.end()) return false;
    for (const auto& line : found->second) {
      auto value = line.find("command");
      seen += value != line.end() && number(value->second, -1) == command ? 1 : 0;
    }
    return seen >= n;
  });
}

// A line for a node's event poll, or a command for a device (delivered on
// the device's own thread, after the answer that caused it went out).
void PeernetControlDouble::sendLine(const std::string& node, const PeernetFields& line, Deferred& after) {
  // The line counts as sent from here, before its delivery job in after has run: waitForLine and
  // linesSentTo can see it before the receiver does.
  lines_sent_[node].push_back(line);
  changed_.notify_all();
  if (PeernetDevice* device = findDevice(node)) {
    after.push_back([device, line] { device->deliver(line); });
    return;
  }
  std::vector<std::pair<std::string, std::string>> pairs(line.begin(), line.end());
  // Queued only after the answer went out: a node that polls in between
  // must not see the command before it knows the connection number.
  const std::string text = peernetEncode(pairs);
  after.push_back([this, node, text] {
    std::function<void(const std::string&)> notify;
    {
      // The job locks mutex_ itself, so the jobs in after must run with it released. The notifier
      // is copied under the lock and called outside it, so a call from it back into this object
      // does not deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      pending_[node].push_back(text);
      notify = notify_;
    }
    if (notify) notify(node);
  });
}

// The link end of a node's request: the address the other end reaches it at
// (as seen, or the "ip" it sent for a local-network try) and the port its
// "conn_port" names.
PeernetControlDouble::End PeernetControlDouble::endOf(const PeernetRequest& request, bool direct) const {
  End end;
  end.node = request.field("username");
  end.present = true;
  // seen keeps the address the request came from even when address takes the sent "ip"; inform
  // reports it back to the node as "my_ip".
  end.seen = request.address;
  end.address = direct && !request.field("ip").empty() ? request.field("ip") : request.address;
  const int base = direct ? number(request.field("port"), request.port) : request.port;
  const std::string conn_port = request.field("conn_port");
  // With base 4000, "a5" gives 4005 and "5000" gives 5000. An empty field gives 4000 for a
  // datagram request and 4001 otherwise.
  if (conn_port.size() > 1 && conn_port[0] == 'a')
    end.port = base + number(conn_port.substr(1), 0);
  else
    end.port = number(conn_port, base + (request.datagram ? 0 : 1));
  end.enc_types = request.field("enc_types").empty() ? "0-0" : request.field("enc_types");
  return end;
}

// Takes no lock although it changes pairings_, tries_ and the counter, so the caller must hold
// mutex_. Opens a pairing or restarts one with a new try, then lets a device's rule decide or
// passes the request to a node, and leaves the work that must follow the answer in after.
std::string PeernetControlDouble::connectRequest(const PeernetRequest& request, Deferred& after) {
  const std::string node = request.field("username");
  const std::string peer = request.field("peer");
  const std::uint64_t asked = connectionNumber(request.field("connection"));
  Try entry{node, peer, 2, request.field("connection"), number(request.field("conn_try"), -1),
            number(request.field("conn_dir"), 0), request.datagram ? 1 : 0, request.field("assist") == "1",
            request.field("conn_direct") == "1"};
  // Recorded before the checks, so refused requests show up in tries() too. A missing or
  // unreadable "conn_try" is -1 and is refused.
  tries_.push_back(entry);
  if (node.empty() || peer.empty() || entry.conn_try < 0) return peernetEncode({{"connection_error", "1"}});

  auto existing = pairings_.find(asked);
  const bool renewed = asked != 0 && existing != pairings_.end();
  Pairing fresh;
  // A new pairing is built in the local fresh and enters the map further down, so a device that
  // answers with a connection error leaves nothing behind. A renewed one is changed in place.
  Pairing& pairing = renewed ? existing->second : fresh;
  if (!renewed) {
    // A number the server does not know is the opener's own choice: kept.
    pairing.number = asked != 0 ? asked : next_connection_++;
    // Keeps the counter ahead of a number the opener chose: if 500 comes in while the counter is
    // lower, it moves to 501.
    if (next_connection_ <= pairing.number) next_connection_ = pairing.number + 1;
  }
  pairing.conn_try = entry.conn_try;
  pairing.conn_dir = entry.conn_dir;
  pairing.transport = number(request.field("conn_type"), entry.transport);
  pairing.relayed = entry.relayed;
  pairing.direct = entry.direct;
  pairing.requester_role = requester_role_;
  // A renewed try starts over: without clearing these, inform would take the pairing as already
  // served, and an acceptor's address from the earlier try could go out.
  pairing.informed = false;
  pairing.connected[0] = pairing.connected[1] = false;
  pairing.ends[0] = endOf(request, entry.direct);
  pairing.ends[1] = End{};
  pairing.ends[1].node = peer;
  const std::uint64_t connection = pairing.number;
  const std::string numbered = std::to_string(connection);

  PeernetDevice* device = findDevice(peer);
  PeernetDeviceRule rule;
  if (device) {
    // A device with an open of its own towards this node keeps the larger
    // number: the node's request loses against a larger one of the device's.
    for (auto it = pairings_.begin(); it != pairings_.end();) {
      const Pairing& own = it->second;
      // An uninformed pairing from the device to this node counts as its own open. Node request 15
      // against device open 12 erases 12; node request 9 keeps 12 and goes silent. The pairing of
      // this connection is excluded, as existing and pairing may still refer to it.
      const bool device_open = !own.informed && it->first != connection && sameName(own.ends[0].node, peer) &&
                               sameName(own.ends[1].node, node);
      if (device_open && it->first > connection) rule.answer = PeernetAnswer::kSilent;
      it = device_open && it->first < connection ? pairings_.erase(it) : std::next(it);
    }
    // A request that lost is not shown to the device's rule, yet it is kept and answered with its
    // number below; the node just gets no follow-up.
    if (rule.answer != PeernetAnswer::kSilent) {
      PeernetTryInfo info{connection, node, pairing.conn_try, pairing.conn_dir, pairing.transport,
                          pairing.relayed, pairing.direct};
      rule = device->decide(info);
    }
  }
  const std::string version = std::to_string(device ? device->version() : 3);
  if (rule.answer == PeernetAnswer::kConnectionError) {
    if (renewed) pairings_.erase(existing);
    return peernetEncode({{"connection_error", rule.text}});
  }
  if (!renewed) pairings_.emplace(connection, pairing);
  // From here on use kept: for a new connection, pairing is still the local copy, and changes to
  // it would not reach the map.
  Pairing& kept = pairings_[connection];
  auto follow = [&](int command, const char* key, const std::string& text) {
    PeernetFields line{{"command", std::to_string(command)}, {"username", node},  {"peer", peer},
                       {"connection", numbered},             {"conn_try", std::to_string(kept.conn_try)},
                       {"conn_dir", std::to_string(kept.conn_dir)}};
    if (key) line[key] = text;
    sendLine(node, line, after);
  };
  if (!device) {
    // Another node: it gets the request at its next poll and answers with 19.
    PeernetFields line{{"command", "2"},
                       {"username", peer},
                       {"peer", node},
                       {"connection", numbered},
                       {"conn_try", std::to_string(kept.conn_try)},
                       {"conn_dir", std::to_string(kept.conn_dir)},
                       {"conn_type", std::to_string(kept.transport)}};
    if (request.fields.count("app_data")) line["app_data"] = request.field("app_data");
    sendLine(peer, line, after);
  } else {
    switch (rule.answer) {
      case PeernetAnswer::kAccept: {
        PeernetTryInfo info{connection, node, kept.conn_try, kept.conn_dir, kept.transport, kept.relayed, kept.direct};
        const int role = 1 - kept.requester_role;
        const PeernetLink link = rule.link;
        after.push_back([device, info, link, role] { device->accept(info, link, role); });
        break;
      }
      case PeernetAnswer::kBusy: follow(13, nullptr, ""); break;
      case PeernetAnswer::kReject: follow(17, "reject_str", rule.text); break;
      case PeernetAnswer::kConnectError: follow(18, "error_str", rule.text); break;
      case PeernetAnswer::kUnsupportedTry: {
        // The rule's text can name the try to offer instead; otherwise it is the following one, so
        // try 2 leads to 3. kept stays on the old try, which the 18 below refers to; it changes
        // when the node sends a request for the new try under the same number.
        const int next = number(rule.text, kept.conn_try + 1);
        PeernetFields line{{"command", "2"},
                           {"username", node},
                           {"peer", peer},
                           {"connection", numbered},
                           {"conn_try", std::to_string(next)},
                           {"conn_dir", "1"},
                           {"conn_type", std::to_string(kept.transport)},
                           {"ip", "-1"},
                           {"port", "-1"}};
        sendLine(node, line, after);
        follow(18, "error_str", "51");
        break;
      }
      default: break;  // silent
    }
  }
  return peernetEncode({{"connection", numbered}, {"clientVersion", version}});
}

std::string PeernetControlDouble::connectAccept(const PeernetRequest& request, Deferred& after) {
  const std::string node = request.field("username");
  Try entry{node, request.field("peer"), 19, request.field("connection"), number(request.field("conn_try"), -1),
            number(request.field("conn_dir"), 0), request.datagram ? 1 : 0, false, request.field("conn_direct") == "1"};
  const std::uint64_t connection = connectionNumber(entry.connection);
  auto found = pairings_.find(connection);
  if (found != pairings_.end()) {
    entry.relayed = found->second.relayed;
    entry.direct = found->second.direct;
  }
  tries_.push_back(entry);
  // The accept must come from the second end and name the current try and direction. Once a
  // request has renewed the pairing from try 1 to try 2, a late accept for try 1 is refused here.
  if (found == pairings_.end() || !sameName(found->second.ends[1].node, node) ||
      found->second.conn_try != entry.conn_try || found->second.conn_dir != entry.conn_dir)
    return peernetEncode({{"connection_error", "1"}});
  Pairing& pairing = found->second;
  pairing.ends[1] = endOf(request, pairing.direct);
  inform(pairing, after);
  const PeernetDevice* device = findDevice(pairing.ends[0].node);
  return peernetEncode({{"connection", entry.connection}, {"clientVersion", std::to_string(device ? device->version() : 3)}});
}

void PeernetControlDouble::deviceAccepted(const std::string& device, std::uint64_t connection, int conn_try,
                                          int conn_dir, const std::string& address, int port) {
  // Declared outside the locked block so that the jobs can run after it: those that queue a node's
  // line lock mutex_ themselves and cannot run while it is held.
  Deferred after;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pairings_.find(connection);
    if (found == pairings_.end() || found->second.conn_try != conn_try || found->second.conn_dir != conn_dir ||
        !sameName(found->second.ends[1].node, device))
      return;  // the try ended meanwhile
    PeernetDevice* self = findDevice(device);
    const Pairing& pairing = found->second;
    tries_.push_back(Try{device, pairing.ends[0].node, 19, std::to_string(connection), conn_try, conn_dir,
                         pairing.transport, pairing.relayed, pairing.direct});
    End& end = found->second.ends[1];
    end.present = true;
    end.address = end.seen = address;
    end.port = port;
    end.enc_types = self ? self->encTypes() : "0-0";
    inform(found->second, after);
  }
  for (auto& job : after) job();
}

std::uint64_t PeernetControlDouble::deviceOpen(const std::string& device, const PeernetTryInfo& info,
                                               const std::string& app_data, const std::string& address, int port) {
  Deferred after;
  std::uint64_t connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    PeernetDevice* self = findDevice(device);
    Pairing pairing;
    // 0 asks for a number from the counter; any other value is used as given and leaves the
    // counter alone.
    connection = info.connection != 0 ? info.connection : next_connection_++;
    pairing.number = connection;
    pairing.conn_try = info.conn_try;
    pairing.conn_dir = info.conn_dir;
    pairing.transport = info.transport;
    pairing.relayed = info.relayed;
    pairing.direct = info.direct;
    pairing.requester_role = requester_role_;
    pairing.ends[0].node = device;
    pairing.ends[0].present = true;
    pairing.ends[0].address = pairing.ends[0].seen = address;
    pairing.ends[0].port = port;
    pairing.ends[0].enc_types = self ? self->encTypes() : "0-0";
    pairing.ends[1].node = info.node;
    // Replaces whatever stood under this number, so a repeated open starts without an acceptor
    // from the earlier try.
    pairings_[connection] = pairing;
    tries_.push_back(Try{device, info.node, 2, std::to_string(connection), info.conn_try, info.conn_dir,
                         info.transport, info.relayed, info.direct});
    PeernetFields line{{"command", "2"},
                       {"username", info.node},
                       {"peer", device},
                       {"connection", std::to_string(connection)},
                       {"conn_try", std::to_string(info.conn_try)},
                       {"conn_dir", std::to_string(info.conn_dir)},
                       {"conn_type", std::to_string(info.transport)}};
    if (!app_data.empty()) line["app_data"] = app_data;
    // A node answers this line with 19, and connectAccept then fills in the second end and informs
    // both.
    sendLine(info.node, line, after);
  }
  for (auto& job : after) job();
  return connection;
}

// Connect information to both ends of a pairing whose two ends are in.
void PeernetControlDouble::inform(Pairing& pairing, Deferred& after) {
  // Both ends must be in, and each try is served once: an accept repeated for the same try finds
  // informed set and sends nothing, until connectRequest clears it for a new try.
  if (pairing.informed || !pairing.ends[0].present || !pairing.ends[1].present) return;
  pairing.informed = true;
  // An enc_type_ of 0 or more overrides the choice, whatever the ends offered.
  const int cipher = enc_type_ >= 0 ? enc_type_.load() : chooseCipher(pairing.ends[0].enc_types, pairing.ends[1].enc_types);
  for (int i = 0; i < 2; ++i) {
    const End& self = pairing.ends[i];
    const End& other = pairing.ends[1 - i];
    // A device's own tunnel address comes first, then the one set for the node by
    // setTunnelAddressOf, then the common tunnel_ip_.
    auto tunnel = node_tunnel_ip_.find(other.node);
    std::string peer_ip = tunnel != node_tunnel_ip_.end() ? tunnel->second : tunnel_ip_;
    if (const PeernetDevice* device = findDevice(other.node)) peer_ip = device->tunnelAddress();
    const int role = i == 0 ? pairing.requester_role : 1 - pairing.requester_role;
    // For a relayed pairing both ends are sent to the relay; otherwise each gets the address and
    // port of the other. "my_ip" is the address the receiving end itself was seen at.
    PeernetFields line{{"command", "4"},
                       {"username", self.node},
                       {"peer", other.node},
                       {"connection", std::to_string(pairing.number)},
                       {"conn_try", std::to_string(pairing.conn_try)},
                       {"conn_dir", std::to_string(pairing.conn_dir)},
                       {"role", std::to_string(role)},
                       {"ip", pairing.relayed ? relay_.address() : other.address},
                       {"port", std::to_string(pairing.relayed ? relay_.port() : other.port)},
                       {"peer_ip", peer_ip},
                       {"my_ip", self.seen},
                       {"conn_direct", pairing.direct ? "1" : "0"},
                       {"enc_type", std::to_string(cipher)}};
    sendLine(self.node, line, after);
  }
}

// Messages of a node about a connection: passed to the other end.
void PeernetControlDouble::connectionMessage(const PeernetRequest& request, Deferred& after) {
  // Unreadable numbers become 0. A message about an unknown connection, or from a sender that is
  // neither end, is dropped without an answer. The caller must hold mutex_.
  auto found = pairings_.find(connectionNumber(request.field("connection")));
  if (found == pairings_.end()) return;
  Pairing& pairing = found->second;
  const std::string node = request.field("username");
  const int self = sameName(pairing.ends[0].node, node) ? 0 : sameName(pairing.ends[1].node, node) ? 1 : -1;
  if (self < 0) return;
  const std::string other = pairing.ends[1 - self].node;
  PeernetFields line{{"username", other},
                     {"peer", node},
                     {"connection", request.field("connection")},
                     {"conn_try", request.field("conn_try").empty() ? std::to_string(pairing.conn_try)
                                                                    : request.field("conn_try")},
                     {"conn_dir", request.field("conn_dir").empty() ? std::to_string(pairing.conn_dir)
                                                                    : request.field("conn_dir")}};
  switch (request.command()) {
    case 13:
      line["command"] = "13";
      sendLine(other, line, after);
      break;
    // The pairing survives an error, so the opener can start another try under the same number.
    case 18:
      line["command"] = "18";
      line["error_str"] = request.field("error_str");
      sendLine(other, line, after);
      break;
    case 9:
      line["command"] = "10";
      sendLine(other, line, after);
      // Erased after the line is built and queued; found and pairing are invalid from here, and
      // later messages about this number are dropped.
      pairings_.erase(found);
      break;
    case 8: {
      pairing.connected[self] = true;
      line["command"] = "8";
      // With connected_when_both_ set, the first report is held back; when the second end reports,
      // both get an 8 naming the other as peer. Without it, each report is passed on at once.
      if (!connected_when_both_) {
        sendLine(other, line, after);
      } else if (pairing.connected[1 - self]) {
        sendLine(other, line, after);
        PeernetFields back = line;
        back["username"] = node;
        back["peer"] = other;
        sendLine(node, back, after);
      }
      break;
    }
    default:  // 20, listening: recorded only
      break;
  }
}

// A device's own messages (8 connected, 9 disconnect, 13 busy, 18 connect
// error), as if it had posted them.
void PeernetControlDouble::deviceReports(const std::string& device, std::uint64_t connection, int command,
                                         const std::string& error) {
  Deferred after;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = pairings_.find(connection);
    if (found == pairings_.end()) return;
    // The message is put together as a node's request and goes through connectionMessage, so
    // devices and nodes follow the same rules. Try and direction come from the pairing, so the
    // report refers to the current try.
    PeernetRequest request;
    request.fields = {{"command", std::to_string(command)},
                      {"username", device},
                      {"connection", std::to_string(connection)},
                      {"conn_try", std::to_string(found->second.conn_try)},
                      {"conn_dir", std::to_string(found->second.conn_dir)}};
    if (command == 18) request.fields["error_str"] = error;
    connectionMessage(request, after);
  }
  for (auto& job : after) job();
}

}  // namespace halvio::test
