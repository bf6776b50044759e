#include "doubles/peernet/peernet_relay.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "doubles/peernet/peernet_sockets.h"

namespace halvio::test {
namespace {

constexpr std::size_t kUdpQueueLimit = 256;
// Datagrams taken and forwarded with one system call each way, and the
// largest one.
constexpr int kUdpBatch = 32;
constexpr std::size_t kUdpDatagramMost = 65536;
// An end takes the assist answer with one receive: nothing of the other end's
// stream goes into its socket until this long after its answer, so that the
// answer reaches it alone.
constexpr auto kAnswerAloneFor = std::chrono::milliseconds(200);

// An end's address and port as one number (the forwarding path's key).
std::uint64_t endKey(const sockaddr_in& end) {
  return std::uint64_t{end.sin_addr.s_addr} << 16 | end.sin_port;
}

std::string senderKey(const sockaddr_in& from) {
  return peernet::addressText(from) + ":" + std::to_string(ntohs(from.sin_port));
}

}  // namespace

PeernetRelay::PeernetRelay(const std::string& address) : address_(address) {
  listen_fd_ = peernet::bindOn(SOCK_STREAM, address_, 0);
  port_ = listen_fd_ >= 0 ? peernet::boundPort(listen_fd_) : 0;
  udp_fd_ = port_ > 0 ? peernet::bindOn(SOCK_DGRAM, address_, port_) : -1;
  if (listen_fd_ >= 0) acceptor_ = std::thread([this] { acceptLoop(); });
  if (udp_fd_ >= 0) udp_thread_ = std::thread([this] { udpLoop(); });
}

PeernetRelay::~PeernetRelay() {
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (udp_fd_ >= 0) ::shutdown(udp_fd_, SHUT_RDWR);
  if (acceptor_.joinable()) acceptor_.join();
  if (udp_thread_.joinable()) udp_thread_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  for (auto& thread : threads_) thread.join();
  for (int fd : fds_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (udp_fd_ >= 0) ::close(udp_fd_);
}

void PeernetRelay::scriptAnswer(const std::string& body) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(body);
}

std::vector<PeernetRequest> PeernetRelay::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

int PeernetRelay::pairsJoined() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pairs_;
}

bool PeernetRelay::waitForPairs(int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return pairs_ >= n; });
}

std::string PeernetRelay::pairKey(const PeernetFields& fields) {
  auto get = [&](const char* key) {
    auto found = fields.find(key);
    return found == fields.end() ? std::string() : found->second;
  };
  return get("connection") + "#" + get("conn_try") + "#" + get("conn_dir");
}

std::string PeernetRelay::admit(PeernetRequest request, bool refuse) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool valid = !refuse && request.path == "/assist/request" && request.command() == 52 &&
                     !request.field("connection").empty();
  log_.push_back(std::move(request));
  changed_.notify_all();
  if (!valid) return {};
  if (!answers_.empty()) {
    std::string body = answers_.front();
    answers_.pop_front();
    return body;
  }
  return "assist=1";
}

void PeernetRelay::acceptLoop() {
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
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serveTcp(fd); });
  }
}

// One end: the assist request, then waiting for the partner, then copying
// this end's bytes to it. Each end's thread copies one direction.
void PeernetRelay::serveTcp(int fd) {
  std::string pending;
  PeernetRequest request;
  std::string body;
  if (!peernet::readHttpPost(fd, pending, request.path, body)) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  request.fields = peernetDecode(body);
  peernet::peerOf(fd, request.address, request.port);
  const std::string key = pairKey(request.fields);
  const std::string answer = admit(std::move(request), false);
  if (answer.empty() || !peernet::writeAll(fd, answer) || answer != "assist=1") {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  int partner = -1;
  std::chrono::steady_clock::time_point partner_answered;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    answered_[fd] = std::chrono::steady_clock::now();
    auto waiting = tcp_waiting_.find(key);
    if (waiting != tcp_waiting_.end() && waiting->second != fd) {
      partner = waiting->second;
      tcp_waiting_.erase(waiting);
      tcp_partner_[fd] = partner;
      tcp_partner_[partner] = fd;
      ++pairs_;
      changed_.notify_all();
    } else {
      tcp_waiting_[key] = fd;
      // Bytes this end sends meanwhile stay in its socket until the partner comes.
      changed_.wait(lock, [&] { return stopping_ || tcp_partner_.count(fd) != 0; });
      if (stopping_) return;
      partner = tcp_partner_[fd];
    }
    partner_answered = answered_[partner];
  }
  std::this_thread::sleep_until(partner_answered + kAnswerAloneFor);
  if (!pending.empty()) {
    if (!peernet::writeAll(partner, pending)) return;
    relayed_ += pending.size();
  }
  char buffer[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (!peernet::writeAll(partner, std::string(buffer, static_cast<std::size_t>(n)))) break;
    relayed_ += static_cast<std::uint64_t>(n);
  }
  // This end finished sending (or went): the partner reads the end of the stream.
  ::shutdown(partner, SHUT_WR);
}

void PeernetRelay::udpLoop() {
  pthread_setname_np(pthread_self(), "relay udp");
  std::unique_ptr<char[]> space(new char[kUdpBatch * kUdpDatagramMost]);
  mmsghdr in[kUdpBatch];
  iovec inPieces[kUdpBatch];
  sockaddr_in from[kUdpBatch];
  mmsghdr out[kUdpBatch];
  iovec outPieces[kUdpBatch];
  sockaddr_in to[kUdpBatch];
  int queued = 0;
  // Sends what the batch forwarded so far, in order; a datagram the socket
  // refuses is lost, like on a full wire, and the rest still go.
  auto flush = [&] {
    for (int done = 0; done < queued;) {
      const int n = ::sendmmsg(udp_fd_, out + done, static_cast<unsigned>(queued - done), 0);
      if (n <= 0) {
        ++done;
        continue;
      }
      for (int k = done; k < done + n; ++k) relayed_ += outPieces[k].iov_len;
      done += n;
    }
    queued = 0;
  };
  while (!stopping_) {
    for (int i = 0; i < kUdpBatch; ++i) {
      inPieces[i] = {space.get() + i * kUdpDatagramMost, kUdpDatagramMost};
      in[i] = {};
      in[i].msg_hdr.msg_iov = &inPieces[i];
      in[i].msg_hdr.msg_iovlen = 1;
      in[i].msg_hdr.msg_name = &from[i];
      in[i].msg_hdr.msg_namelen = sizeof from[i];
    }
    // Waits for one datagram, then takes what else is there.
    const int got = ::recvmmsg(udp_fd_, in, kUdpBatch, MSG_WAITFORONE, nullptr);
    if (got <= 0 || stopping_) {
      if (stopping_) return;
      continue;
    }
    for (int i = 0; i < got; ++i) {
      const auto* bytes = static_cast<const char*>(inPieces[i].iov_base);
      bool joined;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto partner = udp_partner_.find(endKey(from[i]));
        joined = partner != udp_partner_.end();
        if (joined) to[queued] = partner->second;
      }
      if (!joined) {
        flush();  // in order with what this one may send
        udpFromUnjoined(std::string(bytes, in[i].msg_len), from[i]);
        continue;
      }
      outPieces[queued] = {const_cast<char*>(bytes), in[i].msg_len};
      out[queued] = {};
      out[queued].msg_hdr.msg_iov = &outPieces[queued];
      out[queued].msg_hdr.msg_iovlen = 1;
      out[queued].msg_hdr.msg_name = &to[queued];
      out[queued].msg_hdr.msg_namelen = sizeof to[queued];
      ++queued;
    }
    flush();
  }
}

// A datagram from an end not joined to its partner yet: queued while the end
// waits for its partner; from a stranger, read as an assist request.
void PeernetRelay::udpFromUnjoined(const std::string& datagram, const sockaddr_in& from) {
  const std::string sender = senderKey(from);
  std::vector<std::pair<sockaddr_in, std::string>> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (udp_key_.count(sender) != 0) {
      auto& queue = udp_queue_[sender];
      if (queue.size() < kUdpQueueLimit) queue.push_back(datagram);
      return;
    }
  }
  PeernetRequest request;
  request.datagram = true;
  request.address = peernet::addressText(from);
  request.port = ntohs(from.sin_port);
  std::string body;
  if (!peernet::splitHttpPost(datagram, request.path, body)) return;  // a stranger's datagram
  request.fields = peernetDecode(body);
  const std::string key = pairKey(request.fields);
  bool full;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto ends = udp_ends_.find(key);
    full = ends != udp_ends_.end() && ends->second.size() >= 2;
  }
  const std::string answer = admit(std::move(request), full);
  if (answer.empty()) return;
  ::sendto(udp_fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
  if (answer != "assist=1") return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& ends = udp_ends_[key];
    udp_key_[sender] = key;
    ends.push_back(from);
    if (ends.size() == 2) {
      ++pairs_;
      udp_partner_[endKey(ends[0])] = ends[1];
      udp_partner_[endKey(ends[1])] = ends[0];
      changed_.notify_all();
      // What either end sent while alone goes to the other now, in order.
      for (int i = 0; i < 2; ++i) {
        auto queued = udp_queue_.find(senderKey(ends[i]));
        if (queued == udp_queue_.end()) continue;
        for (auto& payload : queued->second) out.emplace_back(ends[1 - i], std::move(payload));
        udp_queue_.erase(queued);
      }
    }
  }
  for (auto& [to, payload] : out) {
    if (::sendto(udp_fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0)
      relayed_ += payload.size();
  }
}

}  // namespace halvio::test
