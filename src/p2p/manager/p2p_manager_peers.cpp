// The manager's networks and members: the peer list with its aliases, and
// the reference-counted tunnel connections to members.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>

#include "p2p/core/p2p_conn_open.h"
#include "p2p/core/p2p_session.h"
#include "p2p/directory/pnws.h"
#include "p2p/manager/p2p_manager_impl.h"
#include "p2p/util/p2p_log.h"

namespace {

// The alias buffer of the directory client.
constexpr std::size_t kAliasRoom = 128;
// Room for a tunnel address from the core.
constexpr std::size_t kAddressRoom = 255;
// Pause between two attempts to take a member whose open is being ended.
constexpr auto kCloseRetry = std::chrono::milliseconds(20);
// How long a close reported by the core waits for a member: longer means an
// open of a new tunnel runs, and that open may itself wait for the core's
// thread that reports the close.
constexpr auto kBoundedMemberWait = std::chrono::milliseconds(500);

bool peersEqualIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The alias of a member the directory has none for: the name before its
// last "_", or the whole name.
std::string peersDerivedAlias(const std::string& name) {
  const std::size_t cut = name.rfind('_');
  return cut == std::string::npos ? name : name.substr(0, cut);
}

// What a failed open means to a user (the results of p2p_open).
std::string peersOpenFailure(int result) {
  switch (result) {
    case -50:
      return "the peer network did not pair the connection in time (time-out)";
    case -51:
      return "the peer network refused the connection";
    case -52:
      return "the device rejected the connection";
    case -53:
      return "the device did not answer (time-out)";
    case -100:
      return "the link to the device did not come up in time (time-out)";
    case -105:
    case -106:
    case -119:
    case -120:
    case -121:
    case -138:
      return "the device is not reachable (no link could be made)";
    case -122:
      return "the peer network did not answer the connection request";
    case -136:
      return "the relay server refused the connection";
    case -129:
      return "the device did not complete the link's greeting";
    case -500:
      return "the peer network session is not running";
    default:
      return "no tunnel to the device could be opened (code " + std::to_string(result) + ")";
  }
}

std::vector<p2p_member*> peersMembersOf(p2p_network* network) {
  std::vector<p2p_member*> out;
  std::lock_guard<std::recursive_mutex> lock(network->members->lock);
  for (p2p_list_node* node = network->members->head; node != nullptr; node = node->next)
    out.push_back(static_cast<p2p_member*>(node->data));
  return out;
}

}  // namespace

// Takes a network from the directory into the tables and the peer list.
// Members named exactly like the user are this account's own node: dropped.
// Aliases are asked of the directory service before the lock is taken.
void P2PManagerImpl::addNetwork(const NetworkPtr& network, const std::string& user) {
  for (p2p_member* member : peersMembersOf(network.get())) {
    if (member->username != user) continue;
    list_remove_data(network->members, member);
    p2p_member_free(member);
  }
  std::vector<std::pair<p2p_member*, PeerEntry>> listed;
  for (p2p_member* member : peersMembersOf(network.get())) {
    if (peersEqualIgnoringCase(member->username, user)) continue;
    char alias[kAliasRoom];
    pnws_get_contact_alias(member->username.c_str(), alias, sizeof alias);
    PeerEntry entry{member->username, alias};
    if (entry.alias.empty()) entry.alias = peersDerivedAlias(member->username);
    listed.emplace_back(member, std::move(entry));
  }
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_tables) return;  // a logout has released the tables
  m_networks.push_back(network);
  for (auto& [member, entry] : listed) {
    m_memberNetworks.emplace(member->username, network);  // the first network keeps the name
    m_peers.push_back(std::move(entry));
  }
}

std::vector<P2PManagerImpl::MemberPtr> P2PManagerImpl::membersNamed(const std::string& name, bool first_only) {
  std::vector<MemberPtr> out;
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_tables) return out;
  for (const NetworkPtr& network : m_networks) {
    for (p2p_member* member : peersMembersOf(network.get())) {
      if (member->username != name) continue;
      out.emplace_back(network, member);
      if (first_only) return out;
    }
  }
  return out;
}

P2PManagerImpl::MemberPtr P2PManagerImpl::findMember(const std::string& name) {
  std::vector<MemberPtr> found = membersNamed(name, true);
  return found.empty() ? nullptr : found.front();
}

bool P2PManagerImpl::connectPeer(const char* peer, p2p_conn_info* info) {
  const std::string name = peer ? peer : "";
  peerConnecting(name.c_str());
  bool ok = false;
  std::string failure;
  if (m_state.load(std::memory_order_acquire) != LoggedIn) {
    failure = "not signed in to the peer network";
  } else if (MemberPtr member = findMember(name)) {
    std::lock_guard<std::recursive_mutex> lock(member->member_lock);
    const int result = acquireConnection(member, info);
    ok = result >= 0;
    if (!ok) failure = peersOpenFailure(result);
  } else {
    p2p_logl(P2P_LOG_INFO, "No member %s in the user's networks\n", name.c_str());
    failure = "not a member of your peer networks";
  }
  {
    std::lock_guard<std::mutex> lock(m_credMutex);
    if (ok) {
      m_peerErrors.erase(name);
    } else {
      m_peerErrors[name] = failure;
    }
  }
  peerConnected(name.c_str(), ok);
  return ok;
}

std::string P2PManagerImpl::peerError(const char* peer) {
  std::lock_guard<std::mutex> lock(m_credMutex);
  auto found = m_peerErrors.find(peer ? peer : "");
  return found == m_peerErrors.end() ? std::string() : found->second;
}

// With the member's member_lock held.
int P2PManagerImpl::acquireConnection(const MemberPtr& member, p2p_conn_info* info) {
  if (member->open_count > 0) {
    peerconn_send_changed(member->network->id, member->username.c_str());
    ++member->open_count;
    return 100;
  }
  const int result = openPeerConnection(member, info);
  if (result >= 0) ++member->open_count;
  return result;
}

// 0 over the internet, 1 through the relay, 2 on the local network, 50 when
// another network's member of the same name holds the tunnel; negative on
// failure.
int P2PManagerImpl::openPeerConnection(const MemberPtr& member, p2p_conn_info* info) {
  std::shared_ptr<PeerLock> peer_lock = acquirePeerLock(member->username, true);
  if (!peer_lock) return -1;
  int result = 50;
  if (peer_lock->count == 0) {
    // The service reads the network id as a 32-bit signed number.
    char app_data[16];
    std::snprintf(app_data, sizeof app_data, "%d",
                  static_cast<std::int32_t>(static_cast<std::uint32_t>(member->network->id & 0xffffffff)));
    p2p_conn_info scratch{};
    result = p2p_open(m_context, member->username.c_str(), app_data, 2, &m_connOps, this,
                      info != nullptr ? info : &scratch);
    if (result < 0) {
      p2p_logl(P2P_LOG_WARNING, "Opening the tunnel to %s failed: %d\n", member->username.c_str(), result);
      releasePeerLock(peer_lock);
      return result;
    }
  }
  char address[kAddressRoom] = {0};
  if (p2p_get_my_ip(m_context, address, sizeof address) != 0 || address[0] == '\0') {
    releasePeerLock(peer_lock);
    return -1;
  }
  member->local_ip = address;
  ++peer_lock->count;
  releasePeerLock(peer_lock);
  return result;
}

// The peer name's lock, created on demand; null when the tables are gone
// (or, for an open, when the manager is not signed in). Waits for the lock
// without holding m_mutex; a close cuts an open that holds it.
std::shared_ptr<P2PManagerImpl::PeerLock> P2PManagerImpl::acquirePeerLock(const std::string& name, bool for_open) {
  std::shared_ptr<PeerLock> lock;
  {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    if (!m_tables || (for_open && m_state.load(std::memory_order_acquire) != LoggedIn)) return nullptr;
    std::shared_ptr<PeerLock>& slot = m_peerLocks[name];
    if (!slot) {
      slot = std::make_shared<PeerLock>();
      slot->name = name;
    }
    ++slot->users;
    lock = slot;
  }
  if (for_open) {
    lock->mutex.lock();
    return lock;
  }
  // A close: an open of another member of the same name that holds the lock
  // is ended by closing the peer in the core.
  while (!lock->mutex.try_lock()) {
    p2p_close(m_context, name.c_str());
    std::this_thread::sleep_for(kCloseRetry);
  }
  return lock;
}

// Unlocks it; a lock with no open tunnel and nobody else using it leaves the
// table.
void P2PManagerImpl::releasePeerLock(const std::shared_ptr<PeerLock>& lock) {
  {
    std::lock_guard<std::recursive_mutex> guard(m_mutex);
    --lock->users;
    if (lock->count == 0 && lock->users == 0) {
      auto found = m_peerLocks.find(lock->name);
      if (found != m_peerLocks.end() && found->second == lock) m_peerLocks.erase(found);
    }
  }
  lock->mutex.unlock();
}

bool P2PManagerImpl::lockMember(const MemberPtr& member, bool cut_opens) {
  if (!cut_opens) {
    const auto until = std::chrono::steady_clock::now() + kBoundedMemberWait;
    while (!member->member_lock.try_lock()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(kCloseRetry);
    }
    return true;
  }
  while (!member->member_lock.try_lock()) {
    p2p_close(m_context, member->username.c_str());
    std::this_thread::sleep_for(kCloseRetry);
  }
  return true;
}

// Closes the member's tunnel connection for all its users. The caller holds
// its member_lock (lockMember) and no other lock of the manager; it is
// released here.
int P2PManagerImpl::closeMember(const MemberPtr& member) {
  peerconn_disconnect(member.get());
  const int result = p2p_close(m_context, member->username.c_str());
  member->open_count = 0;
  if (std::shared_ptr<PeerLock> peer_lock = acquirePeerLock(member->username, false)) {
    peer_lock->count = 0;
    releasePeerLock(peer_lock);
  }
  member->member_lock.unlock();
  return result;
}

bool P2PManagerImpl::isPeerConnected(const char* peer) {
  MemberPtr member = findMember(peer ? peer : "");
  return member && member->open_count > 0;
}

void P2PManagerImpl::disconnectPeer(const char* peer) {
  for (const MemberPtr& member : membersNamed(peer ? peer : "", false)) {
    lockMember(member, true);
    closeMember(member);
  }
}

// The core closed the tunnel to peer by itself.
void P2PManagerImpl::onPeerDisconnected(const char* peer) {
  const std::string name = peer ? peer : "";
  std::vector<MemberPtr> members = membersNamed(name, false);
  if (members.empty()) return;
  for (const MemberPtr& member : members) {
    if (lockMember(member, false)) {
      closeMember(member);
    } else {
      p2p_logl(P2P_LOG_INFO, "%s: a new open runs; the closed tunnel's member is left to it\n", name.c_str());
    }
  }
  peerDisconnected(name.c_str());
}

// Logout: first closes every member's peer in the core, so that opens still
// running return, then closes the members one by one.
void P2PManagerImpl::closeAllNetworks() {
  std::vector<MemberPtr> members;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const NetworkPtr& network : m_networks) {
      network->flags = 0;
      if (network->kind != 0) continue;
      for (p2p_member* member : peersMembersOf(network.get())) members.emplace_back(network, member);
    }
  }
  std::set<std::string> names;
  for (const MemberPtr& member : members)
    if (names.insert(member->username).second) p2p_close(m_context, member->username.c_str());
  for (const MemberPtr& member : members) {
    lockMember(member, true);
    closeMember(member);
  }
}

std::list<PeerEntry> P2PManagerImpl::peers() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  return m_peers;
}

std::string P2PManagerImpl::peerAlias(const char* peer) {
  const std::string name = peer ? peer : "";
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  for (const PeerEntry& entry : m_peers)
    if (entry.name == name) return entry.alias;
  return std::string();
}

std::string P2PManagerImpl::peerAddress(const char* peer) {
  if (peer == nullptr) return std::string();
  char address[kAddressRoom] = {0};
  if (p2p_get_peer_ip(m_context, peer, address, sizeof address) != 0) return std::string();
  return address;
}

void P2PManagerImpl::leaveNetwork(const char* peer) {
  std::int64_t id = 0;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    auto found = m_memberNetworks.find(peer ? peer : "");
    if (found == m_memberNetworks.end()) return;
    id = found->second->id;
  }
  std::string user;
  {
    std::lock_guard<std::mutex> lock(m_credMutex);
    user = m_user;
  }
  pnws_leave_network(id, user.c_str());
}
