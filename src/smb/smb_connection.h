#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "smb/message_buffer.h"
#include "smb/reply_deadline.h"
#include "smb/smb_message.h"

namespace com_tobrant {

// One SMB1 connection to one share of one server, abstract over the byte
// transport (operating-system socket or tunnel socket).
//
// Locking: mutex() (recursive) serialises every exchange, connect and
// disconnect; all session state below is written only under it. uid() and
// tid() may be read from any thread without the lock (they are atomic): a
// tid() of 0 means "not connected, connect first".
class SMBConnection : public Flags2, public Capabilities {
 public:
  // Takes the address, credentials and share from an smb URL (see setUrl).
  explicit SMBConnection(const std::string& url);
  SMBConnection(const SMBConnection&) = delete;
  SMBConnection& operator=(const SMBConnection&) = delete;
  virtual ~SMBConnection();

  // Transport. write() sends one buffer that already starts with its NetBIOS
  // header; read() leaves one received session message (from its SMB header
  // on) in the buffer, skipping keep-alives, within a deadline of its own. A
  // socket failure while reading resets the connection (ids cleared, socket
  // closed) before it leaves.
  virtual void closeSocket() = 0;
  virtual bool openSocket() = 0;
  virtual void write(const Buffer& buffer) = 0;
  virtual void read(Buffer& buffer) = 0;
  // read() for one message of a reply whose deadline may already run (oplock
  // breaks read before it count against it too). The socket transports raise
  // the error of throwReplyTimeout() when it passes, and reset the
  // connection. A connection that keeps no deadlines reads the message as
  // read() does.
  virtual void readWithin(Buffer& buffer, ReplyDeadline& deadline) {
    (void)deadline;
    read(buffer);
  }
  // The time limit of the transport's steps and of each whole reply (15 s
  // unless set). A connection without a socket of its own ignores it.
  virtual void setIoTimeout(std::chrono::milliseconds timeout) { (void)timeout; }
  // Makes every reply from now on a transfer's: it may take as long as its
  // bytes keep coming, and fails when nothing has come for the time limit
  // (ReplyDeadline's idle limit). For a connection that moves a file.
  virtual void setIdleReplies(bool idle) { idleReplies_ = idle; }

  // Gives the connection up, from any thread and without its mutex: the
  // exchange in flight fails within halvio::kAbortCheckInterval with
  // operation_canceled (throwExchangeAborted), the waiting thread closing the
  // socket, and every later read, write or connect fails so at once. For
  // good. halvio::abortExchanges() does the same to every connection.
  virtual void abort() { aborted_ = true; }
  bool aborted() const;

  // Open the transport, negotiate, authenticate and connect to the share;
  // on a failure after the socket opened, disconnect and re-raise. A server
  // that answers STATUS_NO_MEMORY (smbd does when it is short of resources
  // for a moment) is tried once more on a new connection.
  virtual void connect();
  // End tree and session when they exist and close the transport.
  virtual void disconnect();

  // Parses an smb URL: scheme "smb", numeric host, optional port (445 when
  // absent), the share as path. Raises SMBError(-1, ...) for a bad scheme,
  // host, port or share. Clears the ids.
  void setUrl(const std::string& url);
  // nullptr empties the field.
  void setUser(const wchar_t* user);
  void setPassword(const wchar_t* password);

  // Ids and session key to 0, then close the socket (its errors swallowed).
  void reset();

  // The three steps of connect(), and all three on a new socket.
  void connectOnce();
  void negotiate();
  void sessionSetup();
  void treeConnect();

  uint16_t uid() const { return uid_; }
  // The server logged the last session set-up on as guest (whatever user
  // name was sent): its files are the guest account's, not the user's.
  bool guestSession() const { return guestSession_; }
  uint16_t tid() const { return tid_; }
  uint32_t sessionKey() const { return sessionKey_; }
  // The server's MaxMpxCount from the last NEGOTIATE reply: how many requests
  // it lets a client keep in flight. 0 until a negotiation sets it.
  uint16_t maxMpxCount() const { return maxMpxCount_; }
  uint32_t processId() const { return processId_; }
  std::recursive_mutex& mutex() { return mutex_; }
  const std::string& host() const { return host_; }
  const std::string& share() const { return share_; }
  int32_t port() const { return port_; }
  const std::wstring& user() const { return user_; }
  const std::wstring& password() const { return password_; }
  bool hasChallenge() const { return hasChallenge_; }
  const std::array<uint8_t, 8>& challenge() const { return challenge_; }

 protected:
  // What read() and write() of every transport do around their socket calls:
  // a socket that failed, or a frame too long to read (its body still in the
  // socket), leaves the connection out of step, so it is reset before the
  // error leaves and the next user connects again.
  void readOrReset(const std::function<void(uint8_t*, std::size_t)>& readExactly, Buffer& buffer);
  void writeOrReset(const std::function<void()>& writeAll);

  std::atomic<uint32_t> sessionKey_{0};
  std::wstring user_;
  std::wstring password_;
  std::string host_;
  std::string share_;
  int32_t port_ = 445;
  std::array<uint8_t, 8> challenge_{};
  bool hasChallenge_ = false;
  std::atomic<uint16_t> uid_{0};
  std::atomic<uint16_t> tid_{0};
  std::atomic<bool> guestSession_{false};
  std::atomic<uint16_t> maxMpxCount_{0};
  std::atomic<bool> idleReplies_{false};
  std::recursive_mutex mutex_;

 private:
  const uint32_t processId_;
  std::atomic<bool> aborted_{false};
};

}  // namespace com_tobrant
