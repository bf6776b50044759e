// The connection's own state and the connect / disconnect sequences
// (NEGOTIATE, SESSION_SETUP_ANDX, TREE_CONNECT_ANDX; TREE_DISCONNECT, LOGOFF_ANDX).
#include "smb/smb_connection.h"

#include <unistd.h>

#include <chrono>
#include <exception>
#include <thread>

#include <boost/system/system_error.hpp>

#include "platform/exchange_abort.h"
#include "platform/url.h"
#include "smb/logoff.h"
#include "smb/netbios.h"
#include "smb/negotiate.h"
#include "smb/session_setup.h"
#include "smb/smb_error.h"
#include "smb/smb_status.h"
#include "platform/text_conversions.h"
#include "smb/tree_connect.h"
#include "smb/tree_disconnect.h"

namespace com_tobrant {
namespace {

// A process id that differs between connection objects of one process.
uint32_t nextProcessId() {
  static std::atomic<uint32_t> counter{0};
  // The low 8 bits come from the counter: process 0x1234 gives 0x123400, then 0x123401. The 257th
  // object gets the first value again.
  return (static_cast<uint32_t>(::getpid()) << 8) + (counter++ & 0xFF);
}

int32_t parsePort(const std::string& text) {
  if (text.empty()) return 445;
  // Five digits keep the sum below 100000, so it cannot overflow; "65536" passes here and fails
  // the range check below.
  if (text.size() > 5) throwSMBError(-1, "Invalid port");
  int32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throwSMBError(-1, "Invalid port");
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) throwSMBError(-1, "Invalid port");
  return port;
}

}  // namespace

SMBConnection::SMBConnection(const std::string& url) : processId_(nextProcessId()) {
  flags2 = flags2::kConnectionDefault;
  setUrl(url);
}

SMBConnection::~SMBConnection() = default;

bool SMBConnection::aborted() const { return aborted_.load() || halvio::exchangesAborted(); }

// The checks come before the lock and the first assignment, so a URL they refuse leaves the
// connection as it was.
void SMBConnection::setUrl(const std::string& url) {
  std::string scheme, user, password, host, port, path;
  Url::parse(url, scheme, user, password, host, port, path);
  if (scheme != "smb") throwSMBError(-1, "Invalid protocol specified");
  const int32_t portNumber = parsePort(port);
  if (host.empty()) throwSMBError(-1, "Invalid host");
  if (path.empty()) throwSMBError(-1, "Invalid share");
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  port_ = portNumber;
  host_ = host;
  share_ = path;
  // Offered anew for each URL, since negotiate() may have cleared it for an earlier server.
  flags2 |= flags2::kExtendedSecurity;
  user_ = utf8ToUtf32(user);
  password_ = utf8ToUtf32(password);
  hasChallenge_ = false;
  uid_ = 0;
  tid_ = 0;
}

void SMBConnection::setUser(const wchar_t* user) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  user_ = user ? user : L"";
}

void SMBConnection::setPassword(const wchar_t* password) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  password_ = password ? password : L"";
}

// Takes no lock itself; disconnect() and RequestWindow call it with the mutex held. Errors of
// closing are swallowed so that a caller inside a catch block can rethrow its own.
void SMBConnection::reset() {
  tid_ = 0;
  uid_ = 0;
  sessionKey_ = 0;
  try {
    closeSocket();
  } catch (const std::exception&) {
    // The socket is gone either way; the caller reports the first failure.
  }
}

void SMBConnection::connect() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  try {
    connectOnce();
  } catch (const SMBError& e) {
    // Only a server short of memory gets a second try. connectOnce() has cleaned up after the
    // first, and a second failure passes up.
    if (e.code() != static_cast<int64_t>(status::kNoMemory)) throw;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    connectOnce();
  }
}

void SMBConnection::connectOnce() {
  if (aborted()) throwExchangeAborted("connect");
  if (!openSocket()) throwSMBError(-1, "Failed to connect");
  // A new socket carries no session: ids of an earlier one must not go out.
  tid_ = 0;
  uid_ = 0;
  guestSession_ = false;
  try {
    // The order is fixed: negotiate() supplies the flags, session key and challenge that
    // sessionSetup() uses, and the tree connect needs the uid of that session.
    negotiate();
    sessionSetup();
    treeConnect();
  } catch (const std::exception&) {
    try {
      // Undoes only what was reached: if treeConnect() failed with a uid set and tid still 0, it
      // sends a logoff alone and closes the socket.
      disconnect();
    } catch (const std::exception&) {
      // The first failure is the one to report.
    }
    throw;
  }
}

void SMBConnection::negotiate() {
  SMBNegotiateProtocolRequest request;
  request.send(*this);
  const SMBNegotiateProtocolResponse& reply = request.reply();
  // Tested before the word count, because a server that accepts no dialect answers with one word,
  // index 0xFFFF, and would otherwise be reported as an invalid packet.
  if (reply.wordCount >= 1 && reply.dialectIndex != 0) throwSMBError(-1, "Unsupported dialect");
  if (reply.wordCount != 17) throwInvalidPacket();
  if (reply.securityMode & kSecuritySignaturesRequired) {
    throwSMBError(-1, "The server requires signed messages, which this client does not support");
  }
  const bool extended = (reply.capabilities & capability::kExtendedSecurity) != 0;
  // Features the server did not announce are switched off before the session setup, which picks
  // its form by these flags.
  if (!extended) flags2 &= static_cast<uint16_t>(~flags2::kExtendedSecurity);
  if (!(reply.capabilities & capability::kUnicode)) flags2 &= static_cast<uint16_t>(~flags2::kUnicode);
  capabilities = reply.capabilities;
  // transferDepth() and uploadDepth() size the request window by this.
  maxMpxCount_ = reply.maxMpxCount;
  sessionKey_ = reply.sessionKey;
  hasChallenge_ = reply.challengeLength != 0;
  // Without extended security the password responses are computed from this challenge, so a length
  // without its bytes is refused. With it, the challenge comes in the security blob.
  if (hasChallenge_ && !extended && !reply.challengePresent) throwInvalidPacket();
  if (hasChallenge_) challenge_ = reply.challenge;
}

void SMBConnection::sessionSetup() {
  SMBSessionSetupRequest request(user_, password_, sessionKey_);
  if (hasChallenge_) request.setChallenge(challenge_);
  uint32_t replyStatus = 0;
  // The status is fetched because "more processing required" is the normal answer to the first
  // leg, not a failure.
  request.send(*this, &replyStatus);
  if (replyStatus == status::kMoreProcessingRequired) {
    // The second leg belongs to the session the server has just opened, so its uid must be set
    // before sending again.
    uid_ = request.reply().uid;
    request.setServerBlob(request.reply().securityBlob);
    request.send(*this);
  } else if (replyStatus != status::kSuccess) {
    throwSMBError(replyStatus);
  }
  // After two legs this is the second reply, whose action word tells whether the logon ended as
  // guest.
  uid_ = request.reply().uid;
  guestSession_ = (request.reply().action & SMBSessionSetupResponse::kActionGuest) != 0;
}

void SMBConnection::treeConnect() {
  const std::wstring path = utf8ToUtf32("\\\\" + host_ + "\\" + share_);
  SMBTreeConnectRequest request(path);
  request.send(*this);
  tid_ = request.reply().tid;
}

void SMBConnection::disconnect() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  try {
    // The tree goes before the session it belongs to. An id of 0 means there is nothing to give
    // up, so an unfinished connection skips that message.
    if (tid_ != 0) {
      SMBTreeDisconnectRequest request;
      request.send(*this);
      tid_ = 0;
    }
    if (uid_ != 0) {
      SMBLogoffRequest request;
      request.send(*this);
      uid_ = 0;
    }
  } catch (const std::exception&) {
    reset();  // the socket is closed, so no id may survive it
    throw;
  }
  closeSocket();
}

// After a broken read or an oversized frame the stream's position is lost, and the next read could
// start inside a message; hence the reset. Other exceptions pass through without one.
void SMBConnection::readOrReset(const std::function<void(uint8_t*, std::size_t)>& readExactly, Buffer& buffer) {
  try {
    readSessionMessage(readExactly, buffer);
  } catch (const boost::system::system_error&) {
    reset();
    throw;
  } catch (const OversizedFrame&) {
    reset();
    throw;
  }
}

// A message may have gone out in part, and the peer would take the next one for its remainder.
void SMBConnection::writeOrReset(const std::function<void()>& writeAll) {
  try {
    writeAll();
  } catch (const boost::system::system_error&) {
    reset();
    throw;
  }
}

}  // namespace com_tobrant
