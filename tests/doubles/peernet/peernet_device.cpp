/*
 * Plays a device at the far end of connection tries: it prepares a socket for each, waits for the
 * connect information, and joins the two ends. Jobs posted by accept(), deliver() and disconnect()
 * run in order on one worker thread; onConnectInfo() then gives each link a thread of its own,
 * where runLink() brings it up and serves, closes or holds it. mutex_ guards the queue, the
 * script, the list of links and the events, and is not held during calls to the server. Links end
 * through their stop flag, which the waits look at in short steps; stop() joins the threads and
 * closes the sockets.
 */
#include "doubles/peernet/peernet_device.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "doubles/peernet/peernet_double.h"
#include "doubles/peernet/peernet_sockets.h"

namespace halvio::test {
namespace {

constexpr int kStepMs = 50;
constexpr int kLinkWaitMs = 10000;   // for the other end's TCP connect or UDP probe
constexpr int kConnectTryMs = 5000;  // for the other end's listener to appear
// Probe and punch consist of the same byte and differ only in length, so receivers compare the
// byte count as well.
const std::string kProbe("\xff\xff", 2);
const std::string kPunch("\xff\xff\xff", 3);

const char* transportWord(int transport) { return transport == 1 ? "UDP" : "TCP"; }

const char* pathWord(const PeernetTryInfo& info) { return info.relayed ? "relayed" : info.direct ? "direct" : "wan"; }

// A negative field fits every try. With relayed 0 and the rest negative, for example, all tries
// that are not relayed match.
bool matches(const PeernetTryMatch& match, const PeernetTryInfo& info) {
  return (match.transport < 0 || match.transport == info.transport) &&
         (match.relayed < 0 || match.relayed == (info.relayed ? 1 : 0)) &&
         (match.direct < 0 || match.direct == (info.direct ? 1 : 0)) &&
         (match.conn_try < 0 || match.conn_try == info.conn_try);
}

// The fallback stands in for a missing or empty field only; text that is not a number gives 0
// through atoi.
int fieldNumber(const PeernetFields& line, const char* key, int fallback) {
  auto found = line.find(key);
  if (found == line.end() || found->second.empty()) return fallback;
  return std::atoi(found->second.c_str());
}

std::string fieldText(const PeernetFields& line, const char* key) {
  auto found = line.find(key);
  return found == line.end() ? std::string() : found->second;
}

}  // namespace

// Held by links_ and by its own thread. The fields are set before that thread starts; from then on
// it alone works on the sockets until stop() has joined it, while others only raise the stop flag.
// Ended links stay in links_ until then.
struct PeernetDevice::Link {
  PeernetTryInfo info;
  PeernetLink behaviour = PeernetLink::kHold;
  int role = 1;
  int fd = -1;       // prepared socket: TCP listener, bound TCP socket or UDP socket
  int link_fd = -1;  // the joined socket
  int local_port = 0;
  std::string peer_address;
  int peer_port = 0;
  int enc_type = 0;
  std::string peer_ip;
  std::atomic<bool> stop{false};
  std::thread thread;
};

PeernetDevice::PeernetDevice(PeernetControlDouble& server, std::string name)
    : server_(server), name_(std::move(name)) {
  worker_ = std::thread([this] { workLoop(); });
}

PeernetDevice::~PeernetDevice() { stop(); }

// May be called more than once; the destructor calls it again and returns at once.
void PeernetDevice::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    for (auto& link : links_) link->stop = true;
    changed_.notify_all();
  }
  // Link threads are started by jobs on the worker, so after this join no new one can appear.
  worker_.join();
  std::vector<std::shared_ptr<Link>> links;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken out of the list so that the joins below run without the lock, which the link threads
    // need to record their last events.
    links.swap(links_);
  }
  for (auto& link : links) {
    if (link->thread.joinable()) link->thread.join();
    // A direct UDP link uses one socket for both fields, and it must be closed only once.
    if (link->link_fd >= 0 && link->link_fd != link->fd) ::close(link->link_fd);
    if (link->fd >= 0) ::close(link->fd);
  }
}

void PeernetDevice::setAddress(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  address_ = address;
}
std::string PeernetDevice::address() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return address_;
}
void PeernetDevice::setTunnelAddress(const std::string& ip) {
  std::lock_guard<std::mutex> lock(mutex_);
  tunnel_ip_ = ip;
}
std::string PeernetDevice::tunnelAddress() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tunnel_ip_;
}
void PeernetDevice::setEncTypes(const std::string& types) {
  std::lock_guard<std::mutex> lock(mutex_);
  enc_types_ = types;
}
std::string PeernetDevice::encTypes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enc_types_;
}

// Rules are tried in the order they were added and the first that fits decides, so a narrow rule
// has to come before a broad one.
void PeernetDevice::script(const PeernetDeviceRule& rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.push_back(rule);
}

void PeernetDevice::clearScript() {
  std::lock_guard<std::mutex> lock(mutex_);
  rules_.clear();
}

// Relayed tries do not fit this rule and go on to later rules or to the default.
void PeernetDevice::acceptOnlyRelayed() {
  PeernetDeviceRule rule;
  rule.match.relayed = 0;
  rule.link = PeernetLink::kRefuse;
  script(rule);
}

void PeernetDevice::refuseDirectTcp() {
  PeernetDeviceRule rule;
  rule.match.relayed = 0;
  rule.match.transport = 0;
  rule.link = PeernetLink::kRefuse;
  script(rule);
}

void PeernetDevice::replyBusy(int times) {
  PeernetDeviceRule rule;
  rule.answer = PeernetAnswer::kBusy;
  rule.times = times;
  script(rule);
}

void PeernetDevice::replyConnectionError(const std::string& value, int times) {
  PeernetDeviceRule rule;
  rule.answer = PeernetAnswer::kConnectionError;
  rule.text = value;
  rule.times = times;
  script(rule);
}

void PeernetDevice::replyReject(const std::string& text, int times) {
  PeernetDeviceRule rule;
  rule.answer = PeernetAnswer::kReject;
  rule.text = text;
  rule.times = times;
  script(rule);
}

void PeernetDevice::replyConnectError(const std::string& text, int times) {
  PeernetDeviceRule rule;
  rule.answer = PeernetAnswer::kConnectError;
  rule.text = text;
  rule.times = times;
  script(rule);
}

void PeernetDevice::setLink(PeernetLink link) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_link_ = link;
}

// Also makes serving the default for tries that no rule decides. A later setLink() changes that
// default but keeps the function.
void PeernetDevice::setLinkServer(std::function<void(PeernetLinkEnd&)> serve) {
  std::lock_guard<std::mutex> lock(mutex_);
  link_server_ = std::move(serve);
  default_link_ = PeernetLink::kServe;
}

PeernetDeviceRule PeernetDevice::decide(const PeernetTryInfo& info) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::string("request ") + std::to_string(info.conn_try) + " " + std::to_string(info.conn_dir) +
                    " " + transportWord(info.transport));
  changed_.notify_all();
  for (auto& rule : rules_) {
    // times is the number of uses left: 0 is spent, a negative value never runs out. A rule added
    // with 2 decides two fitting tries, and the third goes on to the next rule.
    if (rule.times == 0 || !matches(rule.match, info)) continue;
    if (rule.times > 0) --rule.times;
    return rule;
  }
  PeernetDeviceRule rule;
  rule.link = default_link_;
  return rule;
}

int PeernetDevice::linksUp() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return links_up_;
}

// links_up_ counts the links that ever came up and does not go down when one ends, so n is a total
// since the start.
bool PeernetDevice::waitForLinks(int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return links_up_ >= n; });
}

std::vector<std::string> PeernetDevice::events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

// Looks through all events since the start, so one recorded before the call counts. The prefix
// "link up 3" also fits "link up 30 UDP direct"; a space after the number avoids that.
bool PeernetDevice::waitForEvent(const std::string& prefix, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& event : events_)
      if (event.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  });
}

std::string PeernetDevice::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void PeernetDevice::record(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(event);
  changed_.notify_all();
}

// After stop() has begun, jobs are dropped without notice.
void PeernetDevice::post(std::function<void()> job) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  changed_.notify_all();
}

void PeernetDevice::workLoop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Checked before the queue, so jobs still waiting at a stop are not run.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Run without the lock, because the jobs take it themselves, for instance in record().
    job();
  }
}

namespace {

// The device's end of a try before the connect information: a TCP listener
// (or, to refuse, a bound socket that does not listen), a bound TCP socket to
// connect from, or a bound UDP socket. Relayed tries need none yet.
int prepareSocket(const std::string& address, const PeernetTryInfo& info, PeernetLink behaviour, int role) {
  if (info.relayed) return -1;
  if (info.transport == 1) return peernet::bindOn(SOCK_DGRAM, address, 0);
  // Role 1 is the end that listens and role 0 the one that connects.
  return peernet::bindOn(SOCK_STREAM, address, 0, role == 1 && behaviour != PeernetLink::kRefuse);
}

}  // namespace

void PeernetDevice::accept(const PeernetTryInfo& info, PeernetLink behaviour, int role) {
  post([this, info, behaviour, role] {
    auto link = std::make_shared<Link>();
    link->info = info;
    link->behaviour = behaviour;
    link->role = role;
    const std::string local = address();
    link->fd = prepareSocket(local, info, behaviour, role);
    // A relayed try, or a socket that could not be bound, is announced to the server with port 0.
    link->local_port = link->fd >= 0 ? peernet::boundPort(link->fd) : 0;
    // Must come before the new link is listed, or it would be stopped together with the earlier
    // ones.
    closeLinks(info.connection, false);  // an earlier try of the same connection
    {
      std::lock_guard<std::mutex> lock(mutex_);
      links_.push_back(link);
    }
    record(std::string("accept ") + std::to_string(info.conn_try) + " " + std::to_string(info.conn_dir) + " " +
           transportWord(info.transport));
    server_.deviceAccepted(name_, info.connection, info.conn_try, info.conn_dir, local, link->local_port);
  });
}

// Runs on the caller's thread. With again set, the new try keeps that connection number and the
// links of the earlier try are stopped; 0 takes a fresh number from the server.
std::uint64_t PeernetDevice::open(const std::string& node, int conn_try, int transport, const std::string& app_data,
                                  bool relayed, std::uint64_t again) {
  if (again != 0) closeLinks(again, false);
  auto link = std::make_shared<Link>();
  link->info.node = node;
  link->info.conn_try = conn_try;
  link->info.transport = transport;
  link->info.relayed = relayed;
  link->role = server_.requesterRole();
  PeernetLink behaviour;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    behaviour = default_link_;
  }
  link->behaviour = behaviour;
  const std::string local = address();
  link->fd = prepareSocket(local, link->info, behaviour, link->role);
  link->local_port = link->fd >= 0 ? peernet::boundPort(link->fd) : 0;
  // Numbered before the request goes out: the connect information may come back at once.
  const std::uint64_t connection = again != 0 ? again : server_.takeConnectionNumber();
  link->info.connection = connection;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Listed before deviceOpen(): the worker handles the connect information and finds the link
    // only through links_.
    links_.push_back(link);
  }
  server_.deviceOpen(name_, link->info, app_data, local, link->local_port);
  record("open " + std::to_string(connection) + " " + std::to_string(conn_try) + " " + transportWord(transport));
  return connection;
}

void PeernetDevice::deliver(const PeernetFields& line) {
  post([this, line] {
    const int command = fieldNumber(line, "command", -1);
    record("command " + std::to_string(command));
    // A line without the field gives 0, which closeLinks() takes as every connection.
    const std::uint64_t connection = std::strtoull(fieldText(line, "connection").c_str(), nullptr, 10);
    switch (command) {
      case 4:
        onConnectInfo(line);
        break;
      case 10:
        closeLinks(connection, false);
        break;
      case 18: {
        if (!reverse_on_error_) break;
        // Asks for the reverse direction of the failed try: its own request in direction 1.
        std::shared_ptr<Link> failed;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Only a try in direction 0 is turned round, so a failed reverse try does not lead to
          // another. With several that fit, the last one listed is taken.
          for (auto& link : links_)
            if (link->info.connection == connection && link->info.conn_dir == 0) failed = link;
        }
        if (!failed) break;
        closeLinks(connection, false);
        auto link = std::make_shared<Link>();
        // Connection number, try and transport stay the same; only the direction changes, and a
        // new socket is prepared because the old one belongs to the stopped link.
        link->info = failed->info;
        link->info.conn_dir = 1;
        link->behaviour = failed->behaviour;
        link->role = server_.requesterRole();
        link->fd = prepareSocket(address(), link->info, link->behaviour, link->role);
        link->local_port = link->fd >= 0 ? peernet::boundPort(link->fd) : 0;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          links_.push_back(link);
        }
        record("reverse " + std::to_string(link->info.conn_try));
        server_.deviceOpen(name_, link->info, "", address(), link->local_port);
        break;
      }
      default:
        break;
    }
  });
}

void PeernetDevice::onConnectInfo(const PeernetFields& line) {
  const std::uint64_t connection = std::strtoull(fieldText(line, "connection").c_str(), nullptr, 10);
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A link qualifies while it has no thread and is not stopped, so repeated connect information
    // does not start a second thread on it. The newest link that fits wins.
    for (auto& candidate : links_)
      if (candidate->info.connection == connection && !candidate->thread.joinable() && !candidate->stop)
        link = candidate;
    if (!link) return;
    // The role in the line overrides the one assumed when the socket was prepared; without the
    // field that one stays.
    link->role = fieldNumber(line, "role", link->role);
    link->peer_address = fieldText(line, "ip");
    link->peer_port = fieldNumber(line, "port", 0);
    link->enc_type = fieldNumber(line, "enc_type", 0);
    link->peer_ip = fieldText(line, "peer_ip");
    // Started after the fields above are set, so runLink() can read them without the lock.
    link->thread = std::thread([this, link] { runLink(link); });
  }
}

// Only raises the stop flags: the threads notice at their next step, and the sockets stay open
// until stop(). Connection 0 means all links. Links already stopped are passed over, so each is
// recorded as closed here at most once.
void PeernetDevice::closeLinks(std::uint64_t connection, bool tell_server) {
  std::vector<std::shared_ptr<Link>> closing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& link : links_)
      if ((connection == 0 || link->info.connection == connection) && !link->stop) {
        link->stop = true;
        closing.push_back(link);
      }
  }
  // Done after the lock is released, since record() takes it again.
  for (auto& link : closing) {
    record("closed " + std::to_string(link->info.connection));
    if (tell_server) server_.deviceReports(name_, link->info.connection, 9, "");
  }
}

void PeernetDevice::disconnect() {
  post([this] { closeLinks(0, true); });
}

// Unlike disconnect(), this works at once on the caller's thread and leaves the server untold.
void PeernetDevice::dropLinks() { closeLinks(0, false); }

namespace {

// Waits for data on fd in steps, so that a stop is seen; false on time-out or stop.
bool waitReadable(int fd, int timeout_ms, const std::atomic<bool>& stop) {
  // The time-out is used up in steps of kStepMs: 300 ms makes at most 6 waits, with a look at stop
  // before each.
  for (int waited = 0; waited < timeout_ms && !stop; waited += kStepMs)
    if (peernet::readable(fd, kStepMs)) return true;
  return false;
}

// Binding first makes the other end see the port that was announced to it; port 0 takes any free
// one. For UDP, connect only fixes the far address and sends nothing, so success does not show
// that anybody is there.
int connectFrom(const std::string& local, int local_port, int type, const std::string& address, int port) {
  int fd = peernet::bindOn(type, local, local_port, false);
  if (fd < 0) return -1;
  sockaddr_in far = peernet::endpoint(address, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&far), sizeof far) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// The first exchange on a relayed link: names the connection, try, direction and both ends, and
// succeeds only when the answer holds assist = 1. It has to come before any probe or data.
bool PeernetDevice::assist(int fd, const Link& link) {
  const std::string body = peernetEncode({{"command", "52"},
                                          {"register", "device-" + name_},
                                          {"connection", std::to_string(link.info.connection)},
                                          {"conn_try", std::to_string(link.info.conn_try)},
                                          {"conn_dir", std::to_string(link.info.conn_dir)},
                                          {"username", name_},
                                          {"peer", link.info.node}});
  if (!peernet::writeAll(fd, peernet::httpPost("assist", "/assist/request", body))) return false;
  if (!waitReadable(fd, 3000, link.stop)) return false;
  char buffer[512];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  return fieldText(peernetDecode(std::string(buffer, static_cast<std::size_t>(n))), "assist") == "1";
}

// Probe exchange on a UDP link: the connecting end sends first, the accepting
// end answers the first probe it gets (from wherever it came, which becomes
// the other end). Three 0xFF bytes (hole punching) are not a probe.
bool PeernetDevice::udpProbes(Link& link) {
  const int fd = link.link_fd;
  if (link.role == 0) {
    // Sent on direct and wan links only; a relayed one has just been set up through assist().
    if (!link.info.relayed) peernet::writeAll(fd, kPunch);
    // The probe is repeated because UDP may lose it: every 300 ms within 10000 ms makes at most 34
    // probes. Anything but a probe in return is no answer, and a punch is merely recorded.
    for (int waited = 0; waited < kLinkWaitMs && !link.stop; waited += 300) {
      peernet::writeAll(fd, kProbe);
      if (!waitReadable(fd, 300, link.stop)) continue;
      char buffer[64];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 2 && std::string(buffer, 2) == kProbe) return true;
      if (n == 3 && std::string(buffer, 3) == kPunch) record("punched " + std::to_string(link.info.connection));
    }
    return false;
  }
  for (;;) {
    // The wait starts afresh after each datagram, so a punch gives the real probe another 10 s.
    if (!waitReadable(fd, kLinkWaitMs, link.stop)) return false;
    char buffer[64];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n == 3 && std::string(buffer, 3) == kPunch) record("punched " + std::to_string(link.info.connection));
    if (n != 2 || std::string(buffer, 2) != kProbe) continue;
    // From here on the socket exchanges data with this sender only, and plain send and recv work
    // on it.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return false;
    return peernet::writeAll(fd, kProbe);
  }
}

void PeernetDevice::runLink(std::shared_ptr<Link> link) {
  const PeernetTryInfo& info = link->info;
  const std::string words = std::to_string(info.connection) + " " + transportWord(info.transport) + " " +
                            pathWord(info);
  const int type = info.transport == 1 ? SOCK_DGRAM : SOCK_STREAM;
  bool up = false;
  // The peer finds nobody behind the announced port, and the server gets no report; the event is
  // the only trace.
  if (link->behaviour == PeernetLink::kRefuse) {
    record("link refused " + words);
    return;
  }
  if (info.relayed) {
    // Relayed tries have no prepared socket, so one is made here from any free port. TCP is up
    // after the assist exchange, while UDP also needs the probes to reach the other end.
    link->link_fd = connectFrom(address(), 0, type, link->peer_address, link->peer_port);
    up = link->link_fd >= 0 && assist(link->link_fd, *link) && (info.transport == 0 || udpProbes(*link));
  } else if (info.transport == 1) {
    link->link_fd = link->fd;
    if (link->role == 0) {
      sockaddr_in far = peernet::endpoint(link->peer_address, link->peer_port);
      up = ::connect(link->fd, reinterpret_cast<sockaddr*>(&far), sizeof far) == 0 && udpProbes(*link);
    } else {
      up = udpProbes(*link);
    }
  } else if (link->role == 1) {
    // The listener stays in fd and the accepted connection goes to link_fd; stop() closes both.
    if (waitReadable(link->fd, kLinkWaitMs, link->stop)) link->link_fd = ::accept4(link->fd, nullptr, nullptr, SOCK_CLOEXEC);
    up = link->link_fd >= 0;
  } else {
    // The other end may start listening just after its connect information.
    ::close(link->fd);
    // The prepared socket held the announced port, which each attempt below binds again, so it had
    // to be closed. The -1 keeps stop() from closing a descriptor number that may be in use
    // elsewhere by then.
    link->fd = -1;
    // Up to 5000 / 50 = 100 attempts, each with a new socket.
    for (int waited = 0; waited < kConnectTryMs && !link->stop && link->link_fd < 0; waited += kStepMs) {
      link->link_fd = connectFrom(address(), link->local_port, SOCK_STREAM, link->peer_address, link->peer_port);
      if (link->link_fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    up = link->link_fd >= 0;
  }
  if (!up) {
    record("link failed " + words);
    return;
  }
  std::function<void(PeernetLinkEnd&)> serve;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Count and event change under one lock, so a test woken by either sees both.
    ++links_up_;
    events_.push_back("link up " + words);
    changed_.notify_all();
    serve = link_server_;
  }
  // A link set to serve without a function falls through and is held like kHold.
  if (link->behaviour == PeernetLink::kServe && serve) {
    PeernetLinkEnd end;
    end.fd = link->link_fd;
    end.connection = info.connection;
    end.node = info.node;
    end.transport = info.transport;
    end.relayed = info.relayed;
    end.role = link->role;
    end.enc_type = link->enc_type;
    end.peer_ip = link->peer_ip;
    end.stop = &link->stop;
    const std::uint64_t connection = info.connection;
    // Report 8 is left to the serving function, which chooses the moment; for the other behaviours
    // it goes out right below.
    end.connected = [this, connection] { server_.deviceReports(name_, connection, 8, ""); };
    serve(end);
    ::shutdown(link->link_fd, SHUT_RDWR);
    record("served " + std::to_string(info.connection));
    return;
  }
  server_.deviceReports(name_, info.connection, 8, "");
  if (link->behaviour == PeernetLink::kClose) {
    ::shutdown(link->link_fd, SHUT_RDWR);
    // Makes a later closeLinks() pass this link over, so its end is not reported twice.
    link->stop = true;
    record("closed " + std::to_string(info.connection));
    server_.deviceReports(name_, info.connection, 9, "");
    return;
  }
  holdLink(*link);
}

// Keeps the link until it ends or the device stops; echoes when scripted.
void PeernetDevice::holdLink(Link& link) {
  char buffer[65536];
  bool ended = false;  // by the other end (TCP)
  // 1 << 30 ms is over 12 days, so in practice only the stop flag or the other end finishes the
  // loop.
  while (waitReadable(link.link_fd, 1 << 30, link.stop)) {
    ssize_t n = ::recv(link.link_fd, buffer, sizeof buffer, 0);
    // On TCP, 0 or an error means the connection is over. On UDP, 0 is just an empty datagram and
    // an error, such as a refused port, need not be final, so the loop goes on.
    if (n <= 0 && link.info.transport == 0) {
      // With stop set, the end came from this side and is not recorded as the other end's.
      ended = !link.stop;
      break;
    }
    if (n < 0) continue;
    {
      // Stored before the echo goes out, so a test that has got its bytes back finds them in
      // received().
      std::lock_guard<std::mutex> lock(mutex_);
      received_.append(buffer, static_cast<std::size_t>(n));
    }
    if (link.behaviour == PeernetLink::kEcho)
      ::send(link.link_fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
  }
  ::shutdown(link.link_fd, SHUT_RDWR);
  if (ended) record("ended " + std::to_string(link.info.connection));
}

}  // namespace halvio::test
