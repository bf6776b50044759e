#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Socket helpers of the tunnel core, on plain IPv4 sockets of the operating
// system (never the tunnel's own stack). Every function runs on the caller's
// thread; the only shared state is the excluded address and the connect
// and send time-outs, all safe to read from any thread.
//
// Waiting is done with poll() (descriptors above 1023 work), every send uses
// MSG_NOSIGNAL (a closed peer gives an error, never SIGPIPE), time-outs are
// measured on a monotonic clock, and connecting waits at most the connect
// time-out. Inside a sock_exchange_scope every wait (connect, send, read)
// also ends at the scope's deadline and at a stop.
//
// Every failure leaves errno saying why, so that a caller that passes it on
// names the cause: ETIMEDOUT when a time-out or the scope's deadline ended
// the wait, ECANCELED when a stop did, ECONNRESET when the peer closed the
// connection before what was asked for came, EPROTO for a line longer than
// allowed, else the system call's own.

// Status of the reading functions.
enum sock_status : int {
  SOCK_OK = 1,        // the request was fully met
  SOCK_CLOSED = 0,    // the peer closed the connection
  SOCK_ERROR = -1,    // an error (also: a line longer than SOCK_LINE_MAX)
  SOCK_TIMEOUT = -2,  // the time-out passed
  SOCK_STOPPED = -3,  // a stop ended the exchange (see sock_exchange_scope)
};

// What the program's stop leaves to the exchanges of the core: those in
// flight when it comes and those that begin after it (the sign-out at the
// end of a stopped run) share this time, counted from the first wait that
// sees the stop, so that together they end within a second of it.
constexpr int SOCK_AFTER_STOP_MS = 500;

// The bounds of one whole exchange with a peer on the calling thread: its
// connect (and proxy handshake), its sends and every read of its reply.
// While a scope lives, every wait of the functions below on this thread ends
// at the scope's deadline (as a time-out: SOCK_TIMEOUT, a connect's errno
// ETIMEDOUT) and when a stop comes (SOCK_STOPPED, errno ECANCELED): the
// owner's stop flag turning true after the scope began ends it within 100 ms
// (waits poll in slices of 100 ms); the program's stop switch
// (halvio::exchangesAborted) leaves it what is left of SOCK_AFTER_STOP_MS, so
// that an answer on its way still comes (a registration the sign-out then
// undoes) and a trickle or a silence ends within a second. Scopes nest: an
// inner deadline never passes an outer one, and the stop flags of every
// enclosing scope count. A stop flag that is already true when the scope
// begins (a stop's own messages) does not end it.
// Not copyable; lives on the stack of the thread it bounds.
class sock_exchange_scope {
 public:
  // limit_ms < 0: no deadline of its own. stop may be null.
  sock_exchange_scope(int limit_ms, const std::atomic<bool>* stop);
  ~sock_exchange_scope();
  sock_exchange_scope(const sock_exchange_scope&) = delete;
  sock_exchange_scope& operator=(const sock_exchange_scope&) = delete;

  // The deadline (a mono_ms() value) of the innermost scope of the calling
  // thread; -1 when none has one.
  static std::int64_t current_deadline();
  // Whether that deadline has passed (false when there is none): an
  // exchange begun now could only time out, so none is begun.
  static bool current_expired();
  // Whether a stop ended the exchanges of the calling thread's scopes (an
  // owner's flag, or the program's stop and its share used up); false
  // outside scopes.
  static bool current_stopped();

 private:
  bool stopped() const;
  std::int64_t deadline_ = -1;
  const std::atomic<bool>* stop_ = nullptr;
  const sock_exchange_scope* outer_ = nullptr;
};

// The system's error (ECONNRESET, EPIPE, ...) of the last send or receive
// of sock_send_all, sock_recv or sock_read_line that failed on the calling
// thread since its latest exchange scope began; 0 when none failed so (a
// peer's close, a time-out, a stop or a reply that is no answer leave it 0),
// so that a failure can say how the connection ended.
int sock_exchange_errno();

// Leaves the calling thread's exchange scopes for its own lifetime: what runs
// meanwhile is no part of the exchange (a failed start's teardown, whose
// sign-out is bounded by the stop, not by the start's spent deadline).
class sock_outside_exchange {
 public:
  sock_outside_exchange();
  ~sock_outside_exchange();
  sock_outside_exchange(const sock_outside_exchange&) = delete;
  sock_outside_exchange& operator=(const sock_outside_exchange&) = delete;

 private:
  const sock_exchange_scope* saved_;
};

// Longest line sock_read_line accepts, line end included.
constexpr std::size_t SOCK_LINE_MAX = 8 * 1024;
// Size of the buffer of one received datagram.
constexpr std::size_t SOCK_DATAGRAM_MAX = 3000;

// What a datagram socket asks the kernel to keep of received datagrams that
// wait for their reader (the kernel gives at most net.core.rmem_max). A UDP
// link's frames come in bursts (a far-end batch, a relay's), and the
// kernel's default room (about 90 frames) drops the rest of a burst that
// arrives while the link's reader is busy: the tunnel's TCP then sees lost
// segments it must send again.
constexpr int SOCK_DATAGRAM_RECEIVE_ROOM = 4 * 1024 * 1024;

// Makes an IPv4 stream (or datagram) socket with linger off (closing resets
// the connection); a datagram socket with SOCK_DATAGRAM_RECEIVE_ROOM for
// what waits for its reader. With a local port, binds it to that port on the given
// address (null: any). Returns the socket; -1 when none can be made ("Cannot
// create socket"); -2 when binding fails ("Bind error"; the socket is closed).
int sock_make_at(const char* local_address, int local_port, bool datagram);
int sock_make(int local_port, bool datagram);
// sock_make_at without an address; a stream socket then listens with the
// backlog (a failed listen closes it and gives -2).
int sock_listen(int port, bool datagram, int backlog);
// Listens with a backlog of 1; 0 or -1 as listen().
int sock_listen1(int sock);

// Opens a connected socket to host (dotted IPv4 text) and remote_port. For a
// stream with proxy_allowed while a proxy is in use, the connection goes
// through the proxy (proxy_connect). Otherwise: a socket from sock_make with
// the local port, TTL set when ttl > 0, TCP keep-alive when asked, then
// sock_connect_socket. Returns the socket; -1 when no socket could be made
// (or the proxy failed); -2 when connecting failed (the socket is closed,
// errno tells why).
int sock_open_ex(int local_port, const char* host, int remote_port, int ttl, bool datagram,
                 bool proxy_allowed, bool keepalive);
int sock_open(int local_port, const char* host, int remote_port, int ttl, bool datagram,
              bool proxy_allowed);
int sock_connect(int local_port, const char* host, int remote_port, bool datagram, bool keepalive);
// Connects an existing socket to host (dotted text; null means 0.0.0.0) and
// port, or, for a stream with the proxy allowed and in use, runs the proxy
// handshake on it. Waits at most sock_connect_timeout() ms. Returns 0, or -1
// ("Could not connect"). The socket stays the caller's in both cases.
int sock_connect_socket(int sock, const char* host, int port, bool datagram, bool proxy_allowed);
// Shuts both directions down and closes; errno stays as it was. Negative
// sockets are ignored.
void sock_close(int sock);

// The longest a connect (and a proxy handshake) may take; default 10000 ms.
void sock_set_connect_timeout(int ms);
int sock_connect_timeout();

// Sends until everything is sent, a send fails or the peer takes nothing
// for sock_send_timeout() (errno ETIMEDOUT then); returns the bytes sent.
// Never blocks in the kernel, whatever the socket's mode.
std::size_t sock_send_all(int sock, const void* data, std::size_t length);
// The longest sock_send_all waits for room to send; default 15000 ms.
void sock_set_send_timeout(int ms);
int sock_send_timeout();
// One send (to the address when one is given); the send's result.
ssize_t sock_send_to(int sock, const void* data, std::size_t length, const sockaddr* address,
                     socklen_t address_length);

// Receives up to size bytes into buffer. timeout_ms < 0: waits as long as it
// takes. Otherwise the whole request must be met within timeout_ms. Returns
// the bytes received; *status (may be null) is SOCK_OK when all came, the last
// receive's result (0 or -1) when it ended the request, SOCK_TIMEOUT, or
// SOCK_STOPPED. Inside a sock_exchange_scope its deadline and stops bound it
// too (also with timeout_ms < 0).
std::size_t sock_recv(int sock, void* buffer, std::size_t size, int timeout_ms, int* status);

// Reads one line: carriage returns dropped, the line feed not stored. Each
// wait for more bytes lasts at most timeout_ms (< 0: no limit). Never reads
// past the line feed. *status: SOCK_OK at a line feed, 0 when the peer closed,
// -1 on an error or when the line exceeds SOCK_LINE_MAX bytes, -2 on time-out,
// -3 when a stop of the thread's sock_exchange_scope ended it.
// The line read so far is returned whatever the status.
std::string sock_read_line(int sock, int timeout_ms, int* status);
// The same with the line as it came: every carriage return kept (a reader of
// HTTP heads tells a CRLF line end from a CR inside the line).
std::string sock_read_raw_line(int sock, int timeout_ms, int* status);

// Receives one datagram (at most SOCK_DATAGRAM_MAX bytes) within timeout_ms
// (< 0: no limit). *status: its length, 0 when none came in time, negative on
// an error. The sender goes to address/address_length when given.
std::string sock_recv_datagram(int sock, int* status, sockaddr* address, socklen_t* address_length,
                               int timeout_ms);
// The same without the sender, as text of at most SOCK_DATAGRAM_MAX - 1 bytes.
std::string sock_recv_text(int sock, int* status, int timeout_ms);

// The dotted text of the first IPv4 address of host (a dotted address is
// returned as it is); empty when the name is unknown or has no IPv4 address.
std::string sock_resolve(const char* host);
// The dotted text of an IPv4 address.
std::string addr_to_text(in_addr address);
// False for addresses beginning "127." or "169.", for "0.0.0.0" and for the
// excluded address; true otherwise.
bool sock_is_usable_address(const char* text);
// Records the session's own tunnel address as excluded (null: none).
void sock_set_excluded_address(const char* text);

// Socket time-outs, for system sockets and for sockets of the user-space
// stack alike: both take the system's option numbers (SO_RCVTIMEO,
// SO_SNDTIMEO) with a struct timeval.
timeval ms_to_timeval(int ms);
template <class SetSockOpt>
int sock_set_timeout_with(SetSockOpt setsockopt_function, int sock, int option, int ms) {
  const timeval value = ms_to_timeval(ms);
  return setsockopt_function(sock, SOL_SOCKET, option, &value, sizeof value);
}
// On a system socket; 0 or -1 as setsockopt().
int sock_set_timeout(int sock, int option, int ms);
