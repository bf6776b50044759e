/*
 * Runs two loopback servers for tests: a control server that answers form-encoded POSTs over TCP
 * and UDP, and a line server that exchanges form-encoded text lines. In both, an acceptor thread
 * starts one thread per TCP client, and a mutex guards the logs, scripts and descriptor lists
 * while a condition variable wakes waiting tests. On the control side both transports meet in
 * answer(), which logs the request, applies a scripted fault if one is due and otherwise builds
 * the reply; the caller sends it and then runs the deferred jobs. Scripts act on requests that
 * arrive after them, so a test sets them before its client sends. Shutdown sets the stop flag,
 * shuts the sockets down, joins the threads and closes the descriptors, in that order.
 */
#include "doubles/peernet/peernet_double.h"

#include "doubles/cloud/scripted_http_server.h"
#include "doubles/peernet/peernet_sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>

namespace halvio::test {
namespace {

// Percent-encodes each byte outside letters, digits and "-_.~", with upper-case hex: '/' is 0x2F,
// so the digits at 2 and 15 give "%2F". A space becomes "%20", not '+'. The loop variable is
// unsigned so that bytes from 0x80 up index the digit table correctly and are valid input for
// isalnum.
std::string formEncode(const std::string& text) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

// Loopback only. Port 0 leaves the choice to the system, so callers read the real number back with
// boundPort.
int listenOn(int type, int port) { return peernet::bindOn(type, "127.0.0.1", port); }

using peernet::boundPort;
using peernet::httpAnswer;
using peernet::writeAll;

// The acceptor must be joined before this is called, since the thread list is walked without the
// lock and must not grow.
void stopThreads(std::vector<int>& fds, std::vector<std::thread>& threads, std::mutex& mutex) {
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Wakes threads blocked in a read. The descriptors are not closed yet: a closed number could
    // be reused while a thread still works with it.
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without the mutex, because the serving threads take it themselves before they finish;
  // holding it here would deadlock.
  for (auto& thread : threads) thread.join();
  std::lock_guard<std::mutex> lock(mutex);
  for (int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace

std::string peernetEncode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    out += formEncode(key) + "=" + formEncode(value);
  }
  return out;
}

// Reads the first line only and ignores whatever follows a CR or LF. Pairs are split before they
// are decoded, so an encoded '&' or '=' inside a value survives.
PeernetFields peernetDecode(const std::string& text) {
  PeernetFields fields;
  std::size_t at = 0;
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  while (at <= line.size()) {
    std::size_t end = line.find('&', at);
    if (end == std::string::npos) end = line.size();
    const std::string part = line.substr(at, end - at);
    const std::size_t equals = part.find('=');
    // A part without '=' is dropped, and the first '=' splits: "a=1&b&c=x=y" gives a="1" and
    // c="x=y". emplace keeps the first value when a key repeats.
    if (equals != std::string::npos) fields.emplace(formDecode(part.substr(0, equals)), formDecode(part.substr(equals + 1)));
    at = end + 1;
  }
  return fields;
}

// -1 stands for a missing command; text that is not a number reads as 0.
int PeernetRequest::command() const {
  auto found = fields.find("command");
  return found == fields.end() ? -1 : std::atoi(found->second.c_str());
}

// A missing field and an empty one look the same to the caller.
std::string PeernetRequest::field(const std::string& key) const {
  auto found = fields.find(key);
  return found == fields.end() ? std::string() : found->second;
}

// ---- control server ----

PeernetControlDouble::PeernetControlDouble() {
  listen_fd_ = listenOn(SOCK_STREAM, 0);
  port_ = boundPort(listen_fd_);
  // UDP takes the number TCP was given, so a client needs one port for both. That number may be
  // taken for UDP; then udp_fd_ is negative and the double serves TCP alone.
  udp_fd_ = listenOn(SOCK_DGRAM, port_);
  acceptor_ = std::thread([this] { acceptLoop(); });
  if (udp_fd_ >= 0) udp_thread_ = std::thread([this] { udpLoop(); });
}

PeernetControlDouble::~PeernetControlDouble() {
  // Set before the sockets are shut down, so that a loop woken by a failing call sees the flag and
  // returns instead of trying again.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  if (udp_fd_ >= 0) ::shutdown(udp_fd_, SHUT_RDWR);
  acceptor_.join();
  if (udp_thread_.joinable()) udp_thread_.join();
  ::close(listen_fd_);
  if (udp_fd_ >= 0) ::close(udp_fd_);
  // Comes after the acceptor's join, so no new client thread can appear, and before the devices
  // are taken away, so no request is still being answered then.
  stopThreads(client_fds_, threads_, mutex_);
  // The devices call back into the server while they stop: taken out of the
  // table first, so that nothing finds a device being destroyed.
  std::vector<std::unique_ptr<PeernetDevice>> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap needs the lock, but stop() runs after it is released, because a callback that takes
    // mutex_ would otherwise deadlock.
    devices.swap(devices_);
  }
  for (auto& device : devices) device->stop();  // no device calls another one any more
  devices.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  notify_ = nullptr;
}

// Matches this exact name. An entry here decides alone: with a wrong password the accounts are not
// tried.
void PeernetControlDouble::addUser(const std::string& user, const std::string& password_digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  users_[user] = password_digest;
}

// Also admits sub-users of the account, named "_SUB_<account>_<something>", with the same password
// digest.
void PeernetControlDouble::addAccount(const std::string& user, const std::string& password_digest) {
  std::lock_guard<std::mutex> lock(mutex_);
  accounts_[user] = password_digest;
}

// The line waits until the user polls with command 15. It is given without a line end, which the
// poll's answer adds.
void PeernetControlDouble::queueCommand(const std::string& user, const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  pending_[user].push_back(line);
}

// Holds for every later request with this command until kNone removes it, and goes ahead of the
// queued faults. It carries no body, so kReply set this way answers with an empty one.
void PeernetControlDouble::faultCommand(int command, PeernetFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (fault == PeernetFault::kNone) {
    command_faults_.erase(command);
  } else {
    command_faults_[command] = fault;
  }
}

// Delays TCP answers; udpLoop does not look at it. The request is logged and its effects are done
// before the wait, so waitForCommand can return while the client is still waiting.
void PeernetControlDouble::delayCommand(int command, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (delay.count() <= 0) {
    command_delays_.erase(command);
  } else {
    command_delays_[command] = delay;
  }
}

// Used up by the next request without a command fault of its own, whatever its command and
// transport. A queued kNone lets one request through to the normal answer, which places a later
// fault at a chosen request.
void PeernetControlDouble::scriptFault(PeernetFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.emplace_back(fault, std::string());
}

// The body gets an HTTP header around it, unlike the bytes of scriptRawAnswer.
void PeernetControlDouble::scriptReply(const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.emplace_back(PeernetFault::kReply, body);
}

// Sent as given. Over TCP the connection ends afterwards unless the bytes start with "HTTP/1.1 "
// and contain "Content-Length"; an empty string acts like kRefuse.
void PeernetControlDouble::scriptRawAnswer(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.emplace_back(PeernetFault::kRaw, bytes);
}

void PeernetControlDouble::setTunnelAddress(const std::string& ip, const std::string& mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  tunnel_ip_ = ip;
  tunnel_mask_ = mask;
}

std::vector<PeernetRequest> PeernetControlDouble::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<int> PeernetControlDouble::commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> out;
  for (const auto& request : log_) out.push_back(request.command());
  return out;
}

// Counts over the whole log, not from the time of the call, so n is a total and requests already
// received count. A request is logged before its answer is built: true means it arrived, not that
// the client has its reply.
bool PeernetControlDouble::waitForCommand(int command, std::size_t n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    std::size_t seen = 0;
    for (const auto& request : log_) seen += request.command() == command ? 1 : 0;
    return seen >= n;
  });
}

std::string PeernetControlDouble::registrationOf(const std::string& user) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = registrations_.find(user);
  return found == registrations_.end() ? std::string() : found->second;
}

// Shuts down without closing: the descriptors stay in client_fds_ until the destructor closes
// them, after the threads are joined.
void PeernetControlDouble::dropConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
}

void PeernetControlDouble::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock, as the stop may have begun while accept4 was returning; such a
    // client is closed here and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Requests that arrive on the same TCP connection carry the same number in the log, so a test
    // can tell reuse from a new connection.
    const int connection = ++accepted_;
    client_fds_.push_back(fd);
    threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
  }
}

void PeernetControlDouble::serve(int fd, int connection) {
  // Lives outside the loop so that bytes left over from one read are still there for the next
  // request.
  std::string pending;
  PeernetRequest request;
  std::string body;
  peernet::peerOf(fd, request.address, request.port);
  while (!stopping_ && peernet::readHttpPost(fd, pending, request.path, body)) {
    request.fields = peernetDecode(body);
    request.connection = connection;
    Deferred after;
    std::string reply = answer(request, after);
    // A destructor runs the jobs on every way out of this pass, early returns included. The locks
    // taken below sit in inner scopes and are released by then, so a job may take mutex_.
    struct RunAfter {
      Deferred& jobs;
      ~RunAfter() {
        for (auto& job : jobs) job();
      }
    } run_after{after};  // follow-up lines go out once the answer is written
    if (reply.empty()) {
      ::shutdown(fd, SHUT_RDWR);  // refused: the connection ends without an answer
      return;
    }
    if (reply == "\x01silence") continue;  // read on, answer nothing
    std::chrono::milliseconds delay{0};
    {
      // Held for the lookup alone; sleeping with the lock would stall every other connection.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = command_delays_.find(request.command());
      if (found != command_delays_.end()) delay = found->second;
    }
    // A slow server: the answer goes out late (at once when the double stops).
    for (const auto until = std::chrono::steady_clock::now() + delay;
         !stopping_ && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reply == "\x01trickle") {
      // Never whole: the connection ends when the client gives up (or the
      // double stops).
      if (!writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 600\r\n\r\n")) return;
      while (!stopping_ && writeAll(fd, "x")) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
    if (reply == "\x01reset") {
      // Closed with no time to linger: the system sends a reset, not an end.
      std::lock_guard<std::mutex> lock(mutex_);
      // Taken off the list before the close. Otherwise dropConnections or stopThreads could later
      // act on a number the system has given to another socket.
      client_fds_.erase(std::find(client_fds_.begin(), client_fds_.end(), fd));
      const linger now{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
      ::close(fd);
      return;
    }
    writeAll(fd, reply);
    // Without a length the client can find the end of the answer only by the end of the
    // connection, so the connection is reused just for replies that have one.
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 || reply.find("Content-Length") == std::string::npos) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

void PeernetControlDouble::udpLoop() {
  char buffer[4096];
  while (!stopping_) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    // Each datagram must hold a whole POST; one longer than the buffer arrives cut to 4096 bytes.
    ssize_t n = ::recvfrom(udp_fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n <= 0) {
      if (stopping_) return;
      continue;
    }
    PeernetRequest request;
    std::string form;
    if (!peernet::splitHttpPost(std::string(buffer, static_cast<std::size_t>(n)), request.path, form)) continue;
    request.fields = peernetDecode(form);
    request.datagram = true;
    request.address = peernet::addressText(from);
    request.port = ntohs(from.sin_port);
    Deferred after;
    std::string reply = answer(request, after);
    // Over UDP only the body after the blank line goes back, without the HTTP header. The refuse,
    // silence, trickle and reset results contain no blank line, so each of them sends nothing.
    const std::size_t body_at = reply.find("\r\n\r\n");
    if (body_at != std::string::npos) {
      const std::string body = reply.substr(body_at + 4);
      ::sendto(udp_fd_, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&from), from_length);
    }
    for (auto& job : after) job();
  }
}

// The answer bytes; empty: refuse (close); "\x01silence": no answer;
// "\x01trickle": an answer that never ends.
// "\x01reset": reset the connection.
std::string PeernetControlDouble::answer(const PeernetRequest& request, Deferred& after) {
  // Held for the whole answer and not recursive, so the helpers called from here must not lock it
  // again. Work that needs the lock free goes into after, which the caller runs later.
  std::lock_guard<std::mutex> lock(mutex_);
  // Logged before any fault is applied, so refused and unanswered requests are counted too.
  log_.push_back(request);
  log_.back().received = std::chrono::steady_clock::now();
  changed_.notify_all();
  const auto command_fault = command_faults_.find(request.command());
  const bool by_command = command_fault != command_faults_.end();
  if (by_command || !faults_.empty()) {
    // Copies the entry, so the pop below does not touch fault or body. A command fault leaves the
    // queue as it is.
    const auto [fault, body] = by_command ? std::make_pair(command_fault->second, std::string()) : faults_.front();
    if (!by_command) faults_.pop_front();
    switch (fault) {
      case PeernetFault::kNone: break;
      case PeernetFault::kReply: return httpAnswer(body);
      case PeernetFault::kRaw: return body;
      case PeernetFault::kRefuse: return {};
      case PeernetFault::kReset: return "\x01reset";
      case PeernetFault::kInvalidUser: return httpAnswer(peernetEncode({{"error", "Invalid User name"}}));
      case PeernetFault::kSilence: return "\x01silence";
      case PeernetFault::kTrickle: return "\x01trickle";
      case PeernetFault::kCloseMid: return httpAnswer("register=abcdefghij").substr(0, 40);
      case PeernetFault::kGarbage: return "\x16\x03\x01 not http at all\r\n\r\n";
      // Announces more bytes than fit in 32 bits (9000000000 against 4294967296) but sends 1000.
      case PeernetFault::kOversized:
        return "HTTP/1.1 200 OK\r\nContent-Length: 9000000000\r\n\r\n" + std::string(1000, 'x');
    }
  }
  auto field = [&](const char* key) {
    auto found = request.fields.find(key);
    return found == request.fields.end() ? std::string() : found->second;
  };
  const std::string user = field("username");
  // Answered before the user is looked up, so assist requests need no account here.
  if (request.path == "/assist/request") {
    return httpAnswer(request.command() == 52 ? peernetEncode({{"assist", "1"}}) : std::string());
  }
  if (request.path != "/peer/request") return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  // For the account "bob" the names "bob" and "_SUB_bob_x" pass, while "_SUB_bob_" does not, as
  // something must follow the prefix.
  auto known = [&] {
    auto found = users_.find(user);
    if (found != users_.end()) return found->second == field("password");
    for (const auto& [account, digest] : accounts_) {
      const std::string prefix = "_SUB_" + account + "_";
      if ((user == account || (user.size() > prefix.size() && user.compare(0, prefix.size(), prefix) == 0)) &&
          digest == field("password"))
        return true;
    }
    return false;
  };
  switch (request.command()) {
    case 1: {
      if (!known()) return httpAnswer(peernetEncode({{"error", "Invalid User or password"}}));
      std::string& registration = registrations_[user];
      // Made once and repeated for later registrations of the user. The tail needs encoding on
      // purpose-built ground: for "bob", with three requests logged, "reg-bob-3/+&=x" travels as
      // "reg-bob-3%2F%2B%26%3Dx" and must come back decoded to the same text.
      if (registration.empty()) registration = "reg-" + user + "-" + std::to_string(log_.size()) + "/+&=x";
      return httpAnswer(peernetEncode({{"register", registration}}));
    }
    case 11:
      if (!known() || registrations_[user] != field("register"))
        return httpAnswer(peernetEncode({{"error", "Invalid registration"}}));
      return httpAnswer("");
    case 6:
      return httpAnswer(peernetEncode({{"ip", tunnel_ip_}, {"mask", tunnel_mask_}}));
    case 15: {
      std::string lines;
      // Delivers all waiting lines in one answer, each ended by CRLF, and forgets them, so a line
      // is handed out once. With none waiting the body is a bare CRLF.
      for (const auto& line : pending_[user]) lines += line + "\r\n";
      pending_[user].clear();
      return httpAnswer(lines.empty() ? "\r\n" : lines);
    }
    case 22:
      return httpAnswer(peernetEncode({{"pref_conn_try", std::to_string(pref_conn_try_.load())}}));
    case 2:
      return httpAnswer(connectRequest(request, after));
    case 19:
      return httpAnswer(connectAccept(request, after));
    case 8:
    case 9:
    case 13:
    case 18:
    case 20:
      connectionMessage(request, after);
      return httpAnswer("");
    default:  // 12 and the rest: recorded
      return httpAnswer("");
  }
}

// ---- event / notification line server ----

PeernetLineDouble::PeernetLineDouble(PeernetLineNumbers numbers) : numbers_(std::move(numbers)) {
  listen_fd_ = listenOn(SOCK_STREAM, 0);
  port_ = boundPort(listen_fd_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

PeernetLineDouble::~PeernetLineDouble() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  stopThreads(client_fds_, threads_, mutex_);
}

void PeernetLineDouble::acceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    // accepted_ counts up for good, while open_ falls again when the client's serve() ends.
    ++open_;
    client_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void PeernetLineDouble::serve(int fd) {
  std::string pending;
  char buffer[1024];
  for (;;) {
    std::size_t end;
    // Reads more only when no whole line is buffered, so several lines that arrive together are
    // handled one by one.
    while ((end = pending.find('\n')) == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0 || pending.size() > 65536) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taken off the list so that sendAll no longer writes to this client; the notify wakes
        // waitForNoOpenConnection.
        logged_in_fds_.erase(std::remove(logged_in_fds_.begin(), logged_in_fds_.end(), fd), logged_in_fds_.end());
        --open_;
        changed_.notify_all();
        return;
      }
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    // Cut at '\n'; peernetDecode also stops at a '\r', so both line endings work.
    PeernetFields fields = peernetDecode(pending.substr(0, end));
    pending.erase(0, end + 1);
    const int command = fields.count("command") ? std::atoi(fields["command"].c_str()) : -1;
    std::string reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(fields);
      changed_.notify_all();
      if (command == numbers_.login && !silent_login_) {
        reply = peernetEncode({{numbers_.key, login_value_}});
        // Only the login value "1" makes the client a receiver of sendAll; another value is sent
        // back but leaves it out.
        if (login_value_ == "1") logged_in_fds_.push_back(fd);
      } else if (command == numbers_.keepalive && !silent_keepalive_) {
        reply = peernetEncode({{"command", std::to_string(numbers_.keepalive)}});
      } else if (command == numbers_.end) {
        // The client gets no more notifications, yet its connection stays open and is still read.
        logged_in_fds_.erase(std::remove(logged_in_fds_.begin(), logged_in_fds_.end(), fd), logged_in_fds_.end());
      }
      // Written under the lock that sendAll also takes, so lines to one client do not mix and the
      // login answer goes out before the first notification.
      if (!reply.empty()) writeAll(fd, reply + "\r\n");
    }
  }
}

void PeernetLineDouble::sendAll(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : logged_in_fds_) writeAll(fd, line + "\r\n");
}

// Clears the receivers at once, but open_ falls later, as each serving thread notices the end; use
// waitForNoOpenConnection to wait for that.
void PeernetLineDouble::dropConnections() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : client_fds_) ::shutdown(fd, SHUT_RDWR);
  logged_in_fds_.clear();
}

void PeernetLineDouble::sendEvents() { sendAll(peernetEncode({{"command", std::to_string(numbers_.events)}})); }
void PeernetLineDouble::sendEnd() { sendAll(peernetEncode({{"command", std::to_string(numbers_.end)}})); }

bool PeernetLineDouble::waitForNoOpenConnection(int timeout_ms) const {
  // A connection the kernel completed but the acceptor has not taken yet is
  // open too: a listening socket's TCP_INFO counts its accept queue.
  const auto queued = [this] {
    tcp_info info{};
    socklen_t length = sizeof info;
    // If the query fails, 1 is returned, so the wait goes on rather than reporting that nothing is
    // open.
    return ::getsockopt(listen_fd_, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 ? info.tcpi_unacked : 1u;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  while (open_ != 0 || queued() != 0) {
    // The accept queue gives no signal; look again at short intervals.
    const auto next = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    // A timeout counts as failure only for the slice that ends at the deadline. With 25 ms the
    // slices end near 10, 20 and 25 ms, and the first two just look again.
    if (changed_.wait_until(lock, next) == std::cv_status::timeout && next == deadline) return false;
  }
  return true;
}

std::vector<PeernetFields> PeernetLineDouble::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

// Adds up the lines of all connections since the start; lines without a "command" are left out.
int PeernetLineDouble::count(int command) const {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  for (const auto& fields : lines_) {
    auto found = fields.find("command");
    if (found != fields.end() && std::atoi(found->second.c_str()) == command) ++n;
  }
  return n;
}

// n is a total since the start, and the count is taken before the first wait, so lines already
// received are enough to return at once.
bool PeernetLineDouble::waitForCount(int command, int n, int timeout_ms) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    int seen = 0;
    for (const auto& fields : lines_) {
      auto found = fields.find("command");
      if (found != fields.end() && std::atoi(found->second.c_str()) == command) ++seen;
    }
    if (seen >= n) return true;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return false;
  }
}

}  // namespace halvio::test
