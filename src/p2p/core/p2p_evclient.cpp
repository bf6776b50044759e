#include "p2p/core/p2p_evclient.h"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_params.h"
#include "p2p/util/kv.h"
#include "p2p/util/list.h"
#include "p2p/util/p2p_log.h"
#include "p2p/util/p2p_time.h"
#include "p2p/util/sock.h"
#include "p2p/util/sock_detail.h"

namespace {

// The value of a number field by its leading digits; -1 when it does not
// begin with a digit or is out of range.
int leading_int(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return -1;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (value > 1000000) return -1;
  return static_cast<int>(value);
}

int line_field_int(const std::string& line, const char* key) {
  p2p_list* list = list_new();
  kv_parse(list, line);
  const int value = leading_int(kv_get(list, key));
  kv_clear(list);
  list_free(list);
  return value;
}

void set_fd(p2p_evclient* client, int fd) {
  std::lock_guard<std::mutex> lock(client->fd_lock);
  client->fd = fd;
}

int get_fd(p2p_evclient* client) {
  std::lock_guard<std::mutex> lock(client->fd_lock);
  return client->fd;
}

void close_fd(p2p_evclient* client) {
  std::lock_guard<std::mutex> lock(client->fd_lock);
  sock_close(client->fd);
  client->fd = -1;
}

void mark_logged_out(p2p_evclient* client) {
  client->logged_in = false;
  if (client->on_logout != nullptr) client->on_logout(client);
}

// Sends the command's line; for every command but the end one reads one
// answer line, the whole line within the answer wait. True when sent (and
// answered).
bool send_line(p2p_evclient* client, int command, std::string* answer) {
  const int fd = get_fd(client);
  const std::string line = p2p_evclient_line(client, command);
  if (fd < 0 || line.empty()) return false;
  const std::string wire = line + "\r\n";
  if (sock_send_all(fd, wire.data(), wire.size()) != wire.size()) return false;
  if (answer == nullptr) return true;
  int status = SOCK_ERROR;
  *answer = sock_read_line_until(fd, -1, mono_ms() + p2p_timing().ev_login_wait_ms, SOCK_LINE_MAX, &status);
  return status == SOCK_OK;
}

bool login(p2p_evclient* client) {
  // The client's stop (and the program's) ends the connect, the login's
  // send and the wait for its answer within 100 ms.
  const sock_exchange_scope exchange(-1, &client->stop);
  const std::string address = sock_resolve(client->host.c_str());
  if (address.empty()) {
    p2p_logl(P2P_LOG_ERROR, "Error resolving event server\n");
    return false;
  }
  const int fd = sock_make(0, false);
  if (fd < 0) return false;
  // Kept before it connects, so that a stop's shutdown ends the connect (and
  // a proxy's handshake) at once instead of at the connect time-out.
  set_fd(client, fd);
  if (client->stop) {
    close_fd(client);
    return false;
  }
  if (sock_connect_socket(fd, address.c_str(), client->port, false, true) != 0) {
    if (!client->stop)
      p2p_logl(P2P_LOG_ERROR, "Error connecting to event server %s %d\n", address.c_str(),
               client->port.load());
    close_fd(client);
    return false;
  }
  std::string answer;
  if (send_line(client, client->commands[0], &answer) && p2p_evclient_login_accepted(client, answer)) {
    {
      // Against the stop's look at logged_in: a stop that shut the socket
      // down meanwhile keeps the client logged out.
      std::lock_guard<std::mutex> lock(client->fd_lock);
      if (!client->stop) client->logged_in = true;
    }
    if (client->logged_in) {
      if (client->on_login != nullptr) client->on_login(client);
      return true;
    }
  }
  close_fd(client);
  return false;
}

void logout(p2p_evclient* client) {
  if (get_fd(client) >= 0) {
    if (client->logged_in) send_line(client, client->commands[3], nullptr);
    close_fd(client);
  }
  mark_logged_out(client);
}

void sleep_unless_stopped(p2p_evclient* client, int ms) {
  std::unique_lock<std::mutex> lock(client->wake_lock);
  client->wake.wait_for(lock, std::chrono::milliseconds(ms), [client] { return client->stop.load(); });
}

void handle_line(p2p_evclient* client, const std::string& line) {
  const int command = p2p_evclient_line_command(line);
  if (command < 0) return;
  if (command == client->commands[2]) {
    if (client->on_events != nullptr) client->on_events(client);
  } else if (command == client->commands[3]) {
    client->stop = true;
    if (client->on_end != nullptr) client->on_end(client);
  } else if (command == client->commands[1]) {
    if (client->on_keepalive != nullptr) client->on_keepalive(client);
  }
}

void run(p2p_evclient* client) {
  pthread_setname_np(pthread_self(), client->commands[0] == EV_LOGIN ? "p2p events" : "p2p notify");
  p2p_timings& timing = p2p_timing();
  while (!client->stop) {
    if (!login(client)) {
      mark_logged_out(client);
      sleep_unless_stopped(client, timing.ev_reconnect_ms);
      continue;
    }
    bool keepalive_outstanding = false;
    // A line that comes in parts: what came before a read step ended is
    // kept until its line feed, never dropped.
    std::string pending;
    while (!client->stop && client->logged_in) {
      std::int64_t read_ms = 0;
      while (read_ms < timing.ev_keepalive_ms && !client->stop && client->logged_in) {
        // One wait until the keep-alive is due, or until the answer to the
        // one sent is due: no wake-ups between lines.
        std::int64_t wait = timing.ev_keepalive_ms - read_ms;
        if (keepalive_outstanding) wait = std::min<std::int64_t>(wait, std::max<std::int64_t>(0, timing.ev_answer_ms - read_ms));
        const std::int64_t began = mono_ms();
        int status = SOCK_ERROR;
        pending += sock_read_line(get_fd(client), static_cast<int>(wait), &status);
        read_ms += mono_ms() - began;
        if (client->stop) break;  // the stop shut the receiving side: no answer is missing
        if (pending.size() > SOCK_LINE_MAX) {
          p2p_logl(P2P_LOG_WARNING, "Event line longer than %zu bytes\n", SOCK_LINE_MAX);
          mark_logged_out(client);
        } else if (status == SOCK_OK) {
          keepalive_outstanding = false;
          handle_line(client, pending);
          pending.clear();
        } else if (status != SOCK_TIMEOUT || (keepalive_outstanding && read_ms >= timing.ev_answer_ms)) {
          mark_logged_out(client);
        }
      }
      if (!client->stop && client->logged_in) {
        if (send_line(client, client->commands[1], nullptr)) {
          keepalive_outstanding = true;
        } else {
          mark_logged_out(client);
        }
      }
    }
    logout(client);
  }
}

}  // namespace

p2p_evclient* p2p_evclient_new() { return new p2p_evclient(); }

void p2p_evclient_free(p2p_evclient* client) {
  if (client == nullptr) return;
  p2p_evclient_stop(client);
  delete client;
}

int p2p_evclient_set_str(p2p_evclient* client, const char* name, const char* value) {
  if (client == nullptr || name == nullptr || std::strcmp(name, "server_evmgr") != 0) return -1;
  client->host = value != nullptr ? value : "";
  return 0;
}

int p2p_evclient_set_int(p2p_evclient* client, const char* name, int value) {
  if (client == nullptr || name == nullptr || std::strcmp(name, "port_evmgr") != 0) return -1;
  client->port = value;
  return 0;
}

int p2p_evclient_start(p2p_evclient* client, const char* user, const char* password, const char* register_string) {
  if (client == nullptr || client->thread.joinable()) return -1;
  if (client->host.empty()) client->host = p2p_param_event_host();
  if (client->port == 0) client->port = p2p_param_event_port();
  if (user != nullptr) client->user = user;
  if (password != nullptr) client->password = password;
  if (register_string != nullptr) client->register_string = register_string;
  client->stop = false;
  client->logged_in = false;
  try {
    client->thread = std::thread(run, client);
  } catch (const std::system_error&) {
    client->stop = true;
    return -1;
  }
  return 0;
}

void p2p_evclient_stop(p2p_evclient* client) {
  if (client == nullptr) return;
  client->stop = true;
  { std::lock_guard<std::mutex> lock(client->wake_lock); }
  client->wake.notify_all();  // a reconnect pause ends
  if (client->thread.joinable()) {
    {
      // Wakes a read in progress; the thread then sees stop and closes.
      // Logged in, only the receiving side, so that the end line still goes
      // out; else both, so that no login line goes out after the stop (a
      // login answered meanwhile is not taken: see login()).
      std::lock_guard<std::mutex> lock(client->fd_lock);
      if (client->fd >= 0) ::shutdown(client->fd, client->logged_in ? SHUT_RD : SHUT_RDWR);
    }
    client->thread.join();
  }
  close_fd(client);
  client->user.clear();
  client->password.clear();
  client->register_string.clear();
  client->host.clear();
}

std::string p2p_evclient_line(const p2p_evclient* client, int command) {
  std::string line;
  kv_add_int(line, "command", command);
  kv_add(line, "username", client->user);
  if (!client->register_string.empty()) {
    kv_add(line, "register", client->register_string);
  } else if (command == client->commands[0]) {
    kv_add(line, "password", client->password);
  }
  if (line.size() + 2 > P2P_EVCLIENT_LINE_MAX) return {};
  return line;
}

bool p2p_evclient_login_accepted(const p2p_evclient* client, const std::string& line) {
  return line_field_int(line, client->key.c_str()) == P2P_LOGIN_OK;
}

int p2p_evclient_line_command(const std::string& line) { return line_field_int(line, "command"); }
