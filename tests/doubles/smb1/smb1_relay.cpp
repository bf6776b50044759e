/*
 * Stands between an SMB1 client and a server, cuts both byte streams into whole NetBIOS frames,
 * and forwards, edits or answers them one at a time. serve() accepts clients on one thread and
 * gives each a relay() thread with its own server connection. The threads share the wake pipe, the
 * refusal counter and the options. The destructor writes one byte to the pipe that no loop reads,
 * so it wakes them all. The process variant runs the same relay in a forked child.
 */
#include "smb1_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "smb1_encode.h"

namespace halvio::test {
namespace {

constexpr uint8_t kNegotiate = 0x72;
constexpr uint8_t kTransaction2 = 0x32;
constexpr uint16_t kSetPathInformation = 6;
constexpr uint16_t kSetFileInformation = 8;
constexpr uint16_t kPassThroughRename = 1010;
constexpr uint32_t kInfoLevelPassThrough = 0x00002000;

sockaddr_in relayAddress(const std::string& address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    throw std::runtime_error("smb1 relay: not an IPv4 address: " + address);
  return addr;
}

// The frames whole in pending (NetBIOS header, 24-bit length), taken out.
std::vector<smb1::Bytes> wholeFrames(smb1::Bytes& pending) {
  std::vector<smb1::Bytes> frames;
  std::size_t at = 0;
  while (pending.size() - at >= 4) {
    // The first header byte is skipped: 00 00 01 02 gives a length of 258, so the frame takes 262
    // bytes with its header.
    const std::size_t length = (std::size_t(pending[at + 1]) << 16) | (std::size_t(pending[at + 2]) << 8) | pending[at + 3];
    if (pending.size() - at < 4 + length) break;
    frames.emplace_back(pending.begin() + static_cast<std::ptrdiff_t>(at),
                        pending.begin() + static_cast<std::ptrdiff_t>(at + 4 + length));
    at += 4 + length;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  return frames;
}

// 4 bytes of NetBIOS header, 32 of SMB header and the WordCount byte make the least size of 37, so
// callers may read frame[4 + 32] after this check.
bool isSmb(const smb1::Bytes& frame) {
  return frame.size() >= 4 + 33 && frame[4] == 0xFF && frame[5] == 'S' && frame[6] == 'M' && frame[7] == 'B';
}

// The information level of a TRANSACTION2 SET_PATH/SET_FILE_INFORMATION
// request, 0 for any other message.
uint16_t setInformationLevel(const smb1::Bytes& frame) {
  if (!isSmb(frame) || frame[4 + 4] != kTransaction2) return 0;
  // Drops the NetBIOS header, as the message's own offsets count from the 0xFF that starts the SMB
  // header.
  const smb1::Bytes message(frame.begin() + 4, frame.end());
  const std::size_t words = 33;
  const uint8_t wordCount = message[32];
  // The subcommand is word 14, so 15 words must be there; with exactly 15, the message needs 33 +
  // 30 = 63 bytes.
  if (wordCount < 15 || message.size() < words + 2u * wordCount) return 0;
  const uint16_t parameterOffset = smb1::get16(message, words + 2 * 10);
  const uint8_t setupCount = message[words + 2 * 13];
  if (setupCount < 1) return 0;
  const uint16_t subcommand = smb1::get16(message, words + 2 * 14);
  if (subcommand == kSetPathInformation && parameterOffset + 2u <= message.size())
    return smb1::get16(message, parameterOffset);
  if (subcommand == kSetFileInformation && parameterOffset + 4u <= message.size())
    return smb1::get16(message, parameterOffset + 2);
  return 0;
}

// The refusal of the request: its header as a reply, the status, no words
// and no data.
smb1::Bytes refusalOf(const smb1::Bytes& frame, uint32_t status) {
  // The copied header keeps the request's ids, by which the client matches the reply. The frame
  // must hold a whole header, which setInformationLevel() has checked before relay() comes here.
  smb1::Bytes message(frame.begin() + 4, frame.begin() + 4 + 32);
  // The status goes in low byte first: 0xC0000148 becomes 48 01 00 C0.
  message[5] = static_cast<uint8_t>(status);
  message[6] = static_cast<uint8_t>(status >> 8);
  message[7] = static_cast<uint8_t>(status >> 16);
  message[8] = static_cast<uint8_t>(status >> 24);
  message[9] |= 0x80;   // Flags: a reply
  message[11] |= 0x40;  // Flags2: NT status codes
  message.push_back(0);  // WordCount
  message.push_back(0);  // ByteCount
  message.push_back(0);
  return smb1::frame(message);
}

// A NEGOTIATE reply without CAP_INFOLEVEL_PASSTHRU.
void withoutPassThrough(smb1::Bytes& frame) {
  if (!isSmb(frame) || frame[4 + 4] != kNegotiate || frame[4 + 32] < 17) return;
  // The 19 bytes before the field are dialect index 2, security mode 1, two limits of 2, buffer
  // size 4, raw size 4 and session key 4.
  const std::size_t capabilities = 4 + 33 + 19;
  if (frame.size() < capabilities + 4) return;
  // The field is little-endian, so 0x2000 is bit 0x20 of its second byte. Clearing it in place
  // leaves the frame length as it was.
  frame[capabilities + 1] &= static_cast<uint8_t>(~(kInfoLevelPassThrough >> 8));
}

}  // namespace

Smb1RefusingRelay::Smb1RefusingRelay(Options options) : options_(std::move(options)) {
  if (::pipe(wakeFds_) != 0) throw std::runtime_error("smb1 relay: pipe failed");
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("smb1 relay: socket failed");
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = relayAddress(options_.address, options_.port);
  if (::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 8) != 0)
    throw std::runtime_error("smb1 relay: cannot listen on " + options_.address);
  thread_ = std::thread([this] { serve(); });
}

Smb1RefusingRelay::~Smb1RefusingRelay() {
  const char wake = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFds_[1], &wake, 1);
  // The accept thread ends first, so no connection is added to the list after it is taken below.
  if (thread_.joinable()) thread_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
  ::close(listenFd_);
  ::close(wakeFds_[0]);
  ::close(wakeFds_[1]);
}

void Smb1RefusingRelay::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[1].revents & POLLIN)) return;
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, client] { relay(client); });
  }
}

void Smb1RefusingRelay::relay(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = relayAddress(options_.serverAddress, options_.serverPort);
  if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  // TCP keeps no message borders: one recv may bring half a frame or several, so each direction
  // gathers its own bytes.
  smb1::Bytes fromClient, fromServer;
  uint8_t buffer[64 * 1024];
  for (bool open = true; open;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    const int rc = ::poll(fds, 3, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || (fds[2].revents & POLLIN)) break;
    for (int side = 0; side < 2 && open; ++side) {
      if (!(fds[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::recv(fds[side].fd, buffer, sizeof buffer, 0);
      if (got <= 0) {
        open = false;
        break;
      }
      smb1::Bytes& pending = side == 0 ? fromClient : fromServer;
      pending.insert(pending.end(), buffer, buffer + got);
      for (smb1::Bytes& frame : wholeFrames(pending)) {
        if (side == 0 && setInformationLevel(frame) == kPassThroughRename) {
          // Counted before the reply goes out, so a client that has the refusal can already see it
          // in refused().
          ++refused_;
          open = smb1::sendAll(client, refusalOf(frame, options_.refusal));
        } else if (side == 0) {
          open = smb1::sendAll(server, frame);
        } else {
          if (!options_.announcePassThrough) withoutPassThrough(frame);
          open = smb1::sendAll(client, frame);
        }
        if (!open) break;
      }
    }
  }
  ::close(server);
  ::close(client);
}

// The child reports through a pipe: one byte means the relay listens, end of file means the child
// ended before that.
Smb1RefusingRelayProcess::Smb1RefusingRelayProcess(Smb1RefusingRelay::Options options) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("smb1 relay: pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("smb1 relay: fork failed");
  if (pid_ == 0) {
    ::close(ready[0]);
    // The child leaves only through _exit or a signal: returning or throwing would run the
    // caller's code again in the copy.
    try {
      Smb1RefusingRelay relay(options);
      const char yes = 1;
      if (::write(ready[1], &yes, 1) != 1) ::_exit(3);
      for (;;) ::pause();  // until its parent ends it
    } catch (...) {
      ::_exit(2);
    }
  }
  ::close(ready[1]);
  char got = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &got, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (n != 1) {
    // Reaps the failed child here, as the destructor does not run for an object whose constructor
    // throws.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    throw std::runtime_error("smb1 relay: cannot listen on " + options.address);
  }
}

Smb1RefusingRelayProcess::~Smb1RefusingRelayProcess() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace halvio::test
