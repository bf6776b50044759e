/*
 * Carries the requests to the control server over two channels, control and event, each with its
 * own socket, open flag, last-use time and recursive lock. A request body goes through p2p_post,
 * which reopens a closed channel by a re-register, sends the body through p2p_raw_post and, after
 * a failure, pauses, re-registers and sends again. Each exchange takes its time from
 * p2p_request_limit_ms, which during a stop hands out shares of one common deadline. The first
 * p2p_register must have stored the registration string before other requests can name it. Answers
 * are key-value texts, apart from event polls, whose lines are dispatched one by one.
 */
#include "p2p/core/p2p_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_params.h"
#include "p2p/core/p2p_session.h"
#include "p2p/util/http_post.h"
#include "p2p/util/kv.h"
#include "p2p/util/list.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/sock.h"
#include "platform/exchange_abort.h"
#include "platform/seconds_text.h"

namespace {

// The lock is recursive because p2p_post holds it while it calls p2p_register, p2p_raw_post and
// p2p_mark_channel, which take it again. A channel number other than the event channel's selects
// the control channel, here and in the three selectors below.
std::recursive_mutex& channel_lock(p2p_context* context, int channel) {
  return channel == P2P_EVENT_CHANNEL ? context->event_lock : context->control_lock;
}
std::atomic<int>& channel_fd(p2p_context* context, int channel) {
  return channel == P2P_EVENT_CHANNEL ? context->event_fd : context->control_fd;
}
std::atomic<bool>& channel_open(p2p_context* context, int channel) {
  return channel == P2P_EVENT_CHANNEL ? context->event_open : context->control_open;
}
std::atomic<std::int64_t>& channel_time(p2p_context* context, int channel) {
  return channel == P2P_EVENT_CHANNEL ? context->event_time : context->control_time;
}
const char* channel_name(int channel) { return channel == P2P_EVENT_CHANNEL ? "event control" : "control"; }

// What a failed connect to the server means to a user.
std::string connect_failure(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "connection refused";
    case ETIMEDOUT:
      return "no answer (time-out)";
    case ECANCELED:
      return "stopped while connecting";
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EADDRNOTAVAIL:
      return "no route to the host";
    case ECONNRESET:
    case EPIPE:
      return "the connection was closed before it was set up";
    case EPROTO:
      return "the proxy's answer is not its protocol's";
    case 0:
      return "cannot connect";  // never "(Success)"
    default:
      return std::string("cannot connect (") + std::strerror(error) + ")";
  }
}

// A parsed answer, freed with the object.
struct kv_message {
  p2p_list* list = list_new();
  explicit kv_message(const std::string& text) { kv_parse(list, text); }
  ~kv_message() {
    kv_clear(list);
    list_free(list);
  }
  kv_message(const kv_message&) = delete;
  kv_message& operator=(const kv_message&) = delete;
  const char* get(const char* key) const { return kv_get(list, key); }
  // The value when it holds no NUL byte (which a C text would cut), else null.
  const char* get_text(const char* key) const {
    std::lock_guard<std::recursive_mutex> lock(list->lock);
    for (p2p_list_node* node = list->head; node != nullptr; node = node->next) {
      const auto* pair = static_cast<const kv_pair*>(node->data);
      // The first pair with the key decides, even when its value is refused. The pointer belongs
      // to the parsed list and ends with this object.
      if (pair->key == key) return pair->value.find('\0') == std::string::npos ? pair->value.c_str() : nullptr;
    }
    return nullptr;
  }
};

std::string request_head(p2p_context* context, int command) {
  std::string body;
  kv_add_int(body, "command", command);
  kv_add(body, "register", p2p_regstr(context));
  return body;
}

bool is_tunnel_address(const char* text, in_addr* out) {
  in_addr address{};
  if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return false;
  if ((ntohl(address.s_addr) >> 24) != 5) return false;
  if (out != nullptr) *out = address;
  return true;
}

bool is_mask(const char* text) {
  in_addr address{};
  if (text == nullptr || inet_pton(AF_INET, text, &address) != 1) return false;
  const std::uint32_t mask = ntohl(address.s_addr);
  return mask != 0 && ((~mask + 1) & ~mask) == 0;  // ones followed by zeros
}

}  // namespace

// limit_ms appears only in the time-out text, so callers pass the limit the exchange really ran
// under. The caller's what names the request inside the sentence, as in "the sign-in".
std::string p2p_request_failure(int status, int limit_ms, const std::string& what) {
  switch (status) {
    case SOCK_TIMEOUT:
      return "no whole answer to " + what + " within " +
             halvio::secondsText(std::chrono::milliseconds(limit_ms)) + " s";
    case SOCK_CLOSED:
      return "closed the connection before its reply to " + what + " was whole";
    case SOCK_STOPPED:
      return "stopped before its answer to " + what + " was whole";
    default:
      // The connection failed under the exchange (a reset, a server that
      // crashed): said as the system says it, never as a reply it did not send.
      if (const int cause = sock_exchange_errno()) return "no answer to " + what + ": " + std::strerror(cause);
      return "no usable answer to " + what;
  }
}

int p2p_stop_exchanges_ms() {
  return halvio::exchangesAborted() ? SOCK_AFTER_STOP_MS : p2p_timing().stop_exchanges_ms.load();
}

// Outside a stop this is simply the owner's limit or the default. During a stop it is the smaller
// of that limit and the time left to the common deadline. With a limit of 3000 ms and 5000 ms for
// the stop, the first call gets 3000; a call 4000 ms later gets 1000, and from 5000 ms on the
// result is 0.
int p2p_request_limit_ms(p2p_context* context) {
  const int own = context->request_limit_ms;
  const int limit = own > 0 ? own : p2p_timing().request_timeout_ms.load();
  if (!context->stopping) return limit;
  std::int64_t end = context->stop_exchanges_end.load();
  if (end < 0) {
    const std::int64_t mine = mono_ms() + p2p_stop_exchanges_ms();
    // Several threads may make the first exchange of a stop together. The one that swaps out the
    // -1 sets the deadline; for the others the failed swap loads the winner's value into end, so
    // all of them count towards the same moment.
    end = context->stop_exchanges_end.compare_exchange_strong(end, mine) ? mine : end;
  }
  const std::int64_t left = end - mono_ms();
  return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, limit));
}

// Only records the state: with -1 the socket itself is not closed here, which is left to the
// caller. Any other descriptor also restarts the channel's idle time.
void p2p_mark_channel(p2p_context* context, int channel, int fd) {
  std::lock_guard<std::recursive_mutex> lock(channel_lock(context, channel));
  channel_fd(context, channel) = fd;
  if (fd == -1) {
    channel_open(context, channel) = false;
    p2p_logl(P2P_LOG_INFO, "Closed %s\n", channel_name(channel));
  } else {
    channel_open(context, channel) = true;
    channel_time(context, channel) = mono_ms();
    p2p_logl(P2P_LOG_INFO, "Opened %s\n", channel_name(channel));
  }
}

void p2p_touch_channel(p2p_context* context, int channel) {
  std::lock_guard<std::recursive_mutex> lock(channel_lock(context, channel));
  channel_time(context, channel) = mono_ms();
  p2p_logl(P2P_LOG_DETAIL, "Updated %s\n", channel_name(channel));
}

namespace {

// Connects the channel's socket (a socket left from before is shut down and
// closed first) within the thread's exchange scope; marks the channel open.
// False with the cause in words when the server cannot be reached.
bool connect_channel(p2p_context* context, int channel, std::string* failure) {
  // The field is set to -1 before the old socket is closed, so p2p_interrupt_channels, which reads
  // it without the lock, does not pick up the old number from here on.
  sock_close(channel_fd(context, channel).exchange(-1));
  const int fd = sock_open_ex(0, context->server_addr.c_str(), p2p_param_peer_port(), 0, false, true, true);
  if (fd < 0) {
    // errno is turned into words before the log call, which could overwrite it.
    if (failure != nullptr) *failure = connect_failure(errno);
    p2p_logl(P2P_LOG_ERROR, "Error connecting to server\n");
    channel_open(context, channel) = false;
    return false;
  }
  p2p_mark_channel(context, channel, fd);
  return true;
}

}  // namespace

// Opens a new connection on the channel in every case, then signs in on it. Returns 0 on success,
// -1 when the server was not reached, -2 when the request failed, was refused or brought no
// registration string, and -4 when the event socket's local address could not be read. The first
// three failures also note their cause for the session start.
int p2p_register(p2p_context* context, bool re_register, int channel) {
  std::lock_guard<std::recursive_mutex> lock(channel_lock(context, channel));
  // The connect and the request share the limit.
  const int limit = p2p_request_limit_ms(context);
  const sock_exchange_scope exchange(limit, &context->stopping);
  std::string unreached;
  if (!connect_channel(context, channel, &unreached)) {
    p2p_note_start_failure(context, unreached);
    return -1;
  }
  std::string body;
  kv_add_int(body, "command", re_register ? CMD_REREGISTER : CMD_REGISTER);
  // A re-register names the existing registration as well as the credentials, so it needs an
  // earlier successful registration.
  if (re_register) kv_add(body, "register", p2p_regstr(context));
  kv_add(body, "username", context->username);
  kv_add(body, "password", context->password);
  kv_add(body, "clientVersion", P2P_CLIENT_VERSION);
  int status = 0;
  const std::optional<std::string> answer = p2p_raw_post(context, body, &status, channel);
  int result = 0;
  if (!answer) {
    p2p_note_start_failure(context, p2p_request_failure(status, limit, "the sign-in"));
    p2p_logl(P2P_LOG_ERROR, "Error sending to server\n");
    result = -2;
  } else {
    kv_message message(*answer);
    if (const char* error = message.get("error")) {
      p2p_note_start_failure(context, std::string("refused the sign-in: ") + error);
      p2p_logl(P2P_LOG_ERROR, "Error registering: %s\n", error);
      if (context->hooks.on_register_error != nullptr) context->hooks.on_register_error(context->hooks.owner, error);
      result = -2;
    } else if (!re_register) {
      // Only a first registration takes a string from the answer. A re-register keeps the stored
      // one, which is why p2p_post can send a body built before the reconnect unchanged.
      const char* registration = message.get("register");
      if (registration == nullptr || *registration == '\0') {
        p2p_note_start_failure(context, "no registration in its answer");
        p2p_logl(P2P_LOG_ERROR, "Error getting regstr\n");
        result = -2;
      } else {
        std::lock_guard<std::mutex> regstr_lock(context->regstr_lock);
        context->regstr = registration;
        p2p_logl(P2P_LOG_DETAIL, "Got regstr\n");
      }
    }
  }
  if (result == -2) {
    p2p_logl(P2P_LOG_ERROR, "Error sending\n");
    return -2;
  }
  if (channel == P2P_EVENT_CHANNEL) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // The local end of the connected socket shows which of this machine's addresses the system
    // uses to reach the server. It is taken from the event channel alone.
    if (getsockname(channel_fd(context, channel), reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
      p2p_logl(P2P_LOG_ERROR, "Error getting server my address\n");
      return -4;
    }
    std::lock_guard<std::recursive_mutex> local_lock(context->local_addr_lock);
    context->local_addr = addr_to_text(local.sin_addr);
  }
  // The channel was already marked open by the connect; marking it again starts its idle time at
  // the end of the exchange.
  p2p_mark_channel(context, channel, channel_fd(context, channel));
  return 0;
}

// Here -1 can also mean that the channel was open already and nothing was done. p2p_post therefore
// ignores the result and lets the post itself show whether the channel works.
int p2p_ensure_channel(p2p_context* context, int channel) {
  std::lock_guard<std::recursive_mutex> lock(channel_lock(context, channel));
  if (channel_open(context, channel)) return -1;
  return p2p_register(context, true, channel);
}

// Makes one attempt on the socket as it stands, without connecting or retrying. status receives
// http_post's result, or -1 when the channel has no socket, and p2p_request_failure can put it
// into words.
std::optional<std::string> p2p_raw_post(p2p_context* context, const std::string& body, int* status, int channel) {
  std::lock_guard<std::recursive_mutex> lock(channel_lock(context, channel));
  const int fd = channel_fd(context, channel);
  if (fd == -1) {
    p2p_logl(P2P_LOG_WARNING, "Cannot post bad socket\n");
    if (status != nullptr) *status = -1;
    return std::nullopt;
  }
  std::string reply;
  const std::string host = p2p_param_host_header();
  const int limit = p2p_request_limit_ms(context);
  const sock_exchange_scope exchange(limit, &context->stopping);
  const int result = http_post(fd, host.c_str(), P2P_REQUEST_PATH, body, limit, nullptr, &reply);
  if (status != nullptr) *status = result;
  // After a failed exchange the late rest of its reply could still arrive on this connection and
  // be taken for the answer to the next request, so the connection is given up.
  if (result <= 0) {
    p2p_logl(P2P_LOG_WARNING, "Cannot post\n");
    sock_close(fd);
    p2p_mark_channel(context, channel, -1);
    return std::nullopt;
  }
  return reply;
}

// Holds the channel's lock through all attempts and pauses, so requests on one channel go out one
// after another and other callers wait. With drop set the result is empty even on success; only
// status then tells the outcome, which is that of the last post made.
std::optional<std::string> p2p_post(p2p_context* context, const std::string& body, bool drop, int channel,
                                    int* status) {
  std::lock_guard<std::recursive_mutex> lock(channel_lock(context, channel));
  p2p_ensure_channel(context, channel);
  auto finish = [&](std::optional<std::string> answer) -> std::optional<std::string> {
    // Reached only with an answer in hand, so failed exchanges do not push back the idle close.
    p2p_touch_channel(context, channel);
    if (drop) return std::nullopt;
    return answer;
  };
  int last = 0;
  auto done = [&](std::optional<std::string> answer) -> std::optional<std::string> {
    if (status != nullptr) *status = last;
    return answer ? finish(std::move(answer)) : std::nullopt;
  };
  std::optional<std::string> answer = p2p_raw_post(context, body, &last, channel);
  if (answer) return done(std::move(answer));
  const int tries = p2p_timing().reregister_tries;
  // After a stop (the session's or the program's), and once the deadline of
  // the exchange the caller runs this in has passed (a session start's), no
  // new attempt begins: the retries share the caller's time.
  auto may_go_on = [context] {
    return !context->stopping && !halvio::exchangesAborted() && !sock_exchange_scope::current_expired();
  };
  // Every re-register (it sends the password's digest again, on a new
  // connection) comes after the pause: a server that reset or dropped the
  // request is not asked again at once, and never in a burst.
  for (int attempt = 1; attempt <= tries && may_go_on(); ++attempt) {
    const int step = p2p_timing().poll_step_ms;
    // The pause is cut into short steps so that a stop is noticed within about one step: by
    // default 2000 ms are slept as twenty steps of 100 ms.
    for (int slept = 0; slept < p2p_timing().reregister_pause_ms && may_go_on(); slept += step)
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
    if (!may_go_on()) break;
    // Once a re-register succeeds the body is sent one more time and that outcome is final;
    // remaining tries are spent only on failed re-registers.
    if (p2p_register(context, true, channel) == 0) return done(p2p_raw_post(context, body, &last, channel));
    p2p_logl(P2P_LOG_WARNING, "Error registering with server\n");
  }
  return done(std::nullopt);
}

std::optional<std::string> p2p_post_control(p2p_context* context, const std::string& body, bool drop) {
  return p2p_post(context, body, drop, P2P_CONTROL_CHANNEL);
}

namespace {

// The stop's unregister (command 12) on the control channel. It carries the
// registration string alone: a channel that was closed (idle for a while,
// or after a request that got no answer, a start's among them) gets a new
// connection for it without a re-register, so a stop never sends the
// password's digest again, and a start that failed after its registration
// was answered leaves no registration behind. Not after the server itself
// ended the session (its registration is gone). Records why the server did
// not take it.
void sign_out(p2p_context* context) {
  const std::string registration = p2p_regstr(context);
  if (registration.empty()) return;  // never registered: nothing to leave
  if (context->control_fd < 0 && context->stop_reason == 1) return;
  std::string failure;
  // The stop's exchanges share their time (p2p_request_limit_ms): the
  // connect and the post have what is left of it.
  const int limit = p2p_request_limit_ms(context);
  const sock_exchange_scope exchange(limit, &context->stopping);
  std::string unreached;
  // With no time left a connect could not finish, so none is begun. A channel that is still open
  // skips this test and goes to the post.
  if (context->control_fd < 0 && limit <= 0) {
    failure = "the sign-out was not sent: the time the stop leaves the peer network had run out";
  } else if (context->control_fd < 0 && !connect_channel(context, P2P_CONTROL_CHANNEL, &unreached)) {
    failure = "the sign-out was not sent: " + unreached;
  } else {
    std::string body;
    kv_add_int(body, "command", CMD_STOP);
    kv_add(body, "register", registration);
    int status = 0;
    if (!p2p_raw_post(context, body, &status, P2P_CONTROL_CHANNEL)) {
      p2p_logl(P2P_LOG_ERROR, "Error sending to server\n");
      // The limit named is the stop's: its exchanges share it (or the
      // request limit, when that is shorter).
      const int own = context->request_limit_ms > 0 ? context->request_limit_ms.load()
                                                    : p2p_timing().request_timeout_ms.load();
      failure = p2p_request_failure(status, std::min(own, p2p_stop_exchanges_ms()), "the sign-out");
    }
  }
  std::lock_guard<std::mutex> lock(context->failure_lock);
  // An empty text is stored as well, so a sign-out that the server took clears the cause left by
  // an earlier one.
  context->sign_out_failure = failure;
}

}  // namespace

// During a stop, closing the control channel is what sends the unregister, and it must happen
// before the socket goes. The event channel is closed without one, as is either channel outside a
// stop.
void p2p_close_channel(p2p_context* context, int channel) {
  std::lock_guard<std::recursive_mutex> lock(channel_lock(context, channel));
  if (context->stopping && channel == P2P_CONTROL_CHANNEL) sign_out(context);
  sock_close(channel_fd(context, channel).exchange(-1));
  p2p_mark_channel(context, channel, -1);
}

void p2p_close_idle_channels(p2p_context* context) {
  for (int channel : {P2P_CONTROL_CHANNEL, P2P_EVENT_CHANNEL}) {
    // This first look skips a closed channel without waiting for its lock. The test is repeated
    // under the lock, because an exchange that held it may have closed the channel or renewed its
    // time.
    if (!channel_open(context, channel)) continue;
    std::lock_guard<std::recursive_mutex> lock(channel_lock(context, channel));
    // Closed without a word: the unregister belongs to the stop alone, which
    // may begin meanwhile.
    if (channel_open(context, channel) && mono_ms() - channel_time(context, channel) >= p2p_timing().idle_close_ms) {
      sock_close(channel_fd(context, channel).exchange(-1));
      p2p_mark_channel(context, channel, -1);
    }
  }
}

// Takes no lock on purpose: a thread waiting for a reply holds the channel's lock, and shutting
// the socket down is what ends its wait. The descriptor stays open here, and closing it is left to
// the code that holds the lock.
void p2p_interrupt_channels(p2p_context* context) {
  for (int channel : {P2P_CONTROL_CHANNEL, P2P_EVENT_CHANNEL}) {
    const int fd = channel_fd(context, channel);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }
}

std::optional<std::string> p2p_poll_events(p2p_context* context) {
  std::string body = request_head(context, CMD_EVENT_POLL);
  kv_add(body, "username", context->username);
  return p2p_post(context, body, false, P2P_EVENT_CHANNEL);
}

// Splits the answer at newlines and returns how many lines the dispatcher accepted with 0 or more;
// a refused line does not end the loop. In "a\nb" the first piece is "a\n" and the second is "b",
// since a last line without a newline counts too.
int p2p_dispatch_answer(p2p_context* context, const std::string& answer) {
  int handled = 0;
  std::size_t at = 0;
  while (at < answer.size()) {
    std::size_t end = answer.find('\n', at);
    if (end == std::string::npos) end = answer.size();
    if (p2p_dispatch_command(context, answer.substr(at, end - at + 1)) >= 0) ++handled;
    at = end + 1;
  }
  return handled;
}

// Asks the server for this end's tunnel address and applies it. Returns -1 without an answer, -2
// when the address or mask is unusable and -3 when the adapter refuses them. status is filled by
// the post, so it explains only the -1.
int p2p_configure_adapter(p2p_context* context, int* status) {
  std::string body = request_head(context, CMD_TUNNEL_ADDRESS);
  kv_add(body, "username", context->username);
  const std::optional<std::string> answer = p2p_post(context, body, false, P2P_CONTROL_CHANNEL, status);
  if (!answer) {
    p2p_logl(P2P_LOG_ERROR, "Error communicating with server\n");
    return -1;
  }
  std::string ip;
  std::string mask;
  if (!p2p_parse_tunnel_address(*answer, &ip, &mask)) {
    p2p_logl(P2P_LOG_ERROR, "Error getting adapter information from server %s\n", answer->c_str());
    return -2;
  }
  p2p_logl(P2P_LOG_INFO, "ip = %s\n", ip.c_str());
  const p2p_layer_ops* layers = p2p_layers();
  // The adapter comes first, so an address it refuses is not recorded in the context. Without
  // layers or an adapter the step is skipped and the address is recorded all the same.
  if (layers != nullptr && layers->adapter_configure != nullptr && context->adapter != nullptr &&
      layers->adapter_configure(context->adapter, ip.c_str(), mask.c_str()) < 0)
    return -3;
  {
    std::lock_guard<std::mutex> lock(context->ip_lock);
    context->my_ip = ip;
    context->my_mask = mask;
    context->my_net = P2P_TUNNEL_NET;
  }
  p2p_param_set_tunnel_address(ip);
  return 0;
}

bool p2p_parse_tunnel_address(const std::string& answer, std::string* ip, std::string* mask) {
  kv_message message(answer);
  const char* ip_text = message.get_text("ip");
  const char* mask_text = message.get_text("mask");
  // Both values are checked before either is written, so on false the caller's strings are
  // unchanged. The null that get_text gives for a missing value fails these checks too.
  if (!is_tunnel_address(ip_text, nullptr) || !is_mask(mask_text)) return false;
  *ip = ip_text;
  *mask = mask_text;
  return true;
}

// Returns the server's number from 0 to 1000000, or -1 when there is no answer or no acceptable
// value.
int p2p_request_pref_try(p2p_context* context, const char* peer) {
  std::string body = request_head(context, CMD_PREF_TRY);
  kv_add(body, "username", context->username);
  kv_add(body, "peer", peer != nullptr ? peer : "");
  const std::optional<std::string> answer = p2p_post_control(context, body, false);
  if (!answer) return -1;
  kv_message message(*answer);
  const char* value = message.get("pref_conn_try");
  // strtol would also take leading spaces and a sign; asking for a digit first rules out "-3" and
  // " 3".
  if (value == nullptr || *value < '0' || *value > '9') return -1;
  char* end = nullptr;
  const long number = std::strtol(value, &end, 10);
  // A number too long for long comes back from strtol as LONG_MAX, so this bound catches it as
  // well and the cast to int cannot lose anything.
  return number > 1000000 ? -1 : static_cast<int>(number);
}

// Only builds the body and sends nothing; the registration string is the one stored at the time of
// the call. A null peer is sent as an empty value.
std::string p2p_conn_message(p2p_context* context, int command, int connection, int conn_try, int conn_dir,
                             const char* peer) {
  std::string body = request_head(context, command);
  kv_add_int(body, "connection", connection);
  kv_add_int(body, "conn_try", conn_try);
  kv_add_int(body, "conn_dir", conn_dir);
  kv_add(body, "username", context->username);
  kv_add(body, "peer", peer != nullptr ? peer : "");
  return body;
}

std::string p2p_regstr(p2p_context* context) {
  // The copy is made under the lock because a registration on another thread may be replacing the
  // string.
  std::lock_guard<std::mutex> lock(context->regstr_lock);
  return context->regstr;
}
