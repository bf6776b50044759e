/*
 * Turns one text line from the server into a command number and, where one applies, an action. The
 * line is parsed into a key/value list, matched against the context's user name and checked for
 * well-formed numbers; connection commands then go to the context's hook, while the stop command
 * raises the stopping flag and wakes the context. The functions for "_SUB_" names stand apart from
 * that path and work on plain strings.
 */
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "p2p/core/p2p_constants.h"
#include "p2p/core/p2p_control.h"
#include "p2p/util/kv.h"
#include "p2p/util/list.h"
#include "p2p/util/p2p_log.h"

namespace {

// The list parser keeps a line's end in the last value: numbers are read by
// their leading digits. Returns -1 when the text does not begin with one.
long leading_number(const char* text) {
  if (text == nullptr || *text < '0' || *text > '9') return -1;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  // Keeps the result within int, so the cast in p2p_dispatch_command loses nothing.
  return value > 0x7fffffff ? -1 : value;
}

bool is_connection_command(int command) {
  switch (command) {
    case CMD_CONNECT_REQUEST:
    case CMD_CONNECT_INFO:
    case CMD_RELAYED_PACKET:
    case CMD_CONNECTED:
    case CMD_DISCONNECTED:
    case CMD_BUSY:
    case CMD_REJECTED:
    case CMD_CONNECT_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Returns the key of the first bad field, or null when none is bad. A missing field passes, since
// only pairs present are looked at. The pointer belongs to a pair in the list and must not be used
// after the list is cleared.
const char* p2p_check_command_fields(p2p_context* context, p2p_list* fields) {
  (void)context;
  std::lock_guard<std::recursive_mutex> lock(fields->lock);
  for (p2p_list_node* node = fields->head; node != nullptr; node = node->next) {
    const auto* pair = static_cast<const kv_pair*>(node->data);
    const std::string& key = pair->key;
    // Every other field is checked by the command that uses it, against
    // what that command lets it hold: a peer's connect request may carry
    // "-1" for its address and port (the answer to an unsupported try).
    if (key == "command" || key == "connection" || key == "conn_try" || key == "conn_dir") {
      const std::string value = kv_value_text(pair->value.c_str());
      // Stricter than leading_number, which would read "12a" as 12.
      if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return key.c_str();
      // Only digits are left here, so this catches numbers too large, such as 99999999999.
      if (leading_number(value.c_str()) < 0) return key.c_str();
    }
  }
  return nullptr;
}

int p2p_dispatch_command(p2p_context* context, const std::string& line) {
  if (line.size() > P2P_LINE_MAX) {
    p2p_logl(P2P_LOG_WARNING, "Command line too long (%zu bytes)\n", line.size());
    return -1;
  }
  p2p_list* fields = list_new();
  kv_parse(fields, line);
  int result = -1;
  const char* name = kv_get(fields, "username");
  const char* command_text = kv_get(fields, "command");
  if (name == nullptr || strcasecmp(kv_value_text(name).c_str(), context->username.c_str()) != 0) {
    p2p_logl(P2P_LOG_DETAIL, "No matching name %s\n", name != nullptr ? name : "");
  } else if (command_text == nullptr) {
    p2p_logl(P2P_LOG_DETAIL, "No command\n");
  } else if (const char* bad = p2p_check_command_fields(context, fields)) {
    p2p_logl(P2P_LOG_WARNING, "Invalid field %s in server command\n", bad);
  } else {
    const int command = static_cast<int>(leading_number(command_text));
    p2p_logl(P2P_LOG_INFO, "Recvd command = %d\n", command);
    // Set before the command is acted on: an unknown number, or a connection command without a
    // peer, still returns its number and not -1.
    result = command;
    if (is_connection_command(command)) {
      const char* connection = kv_get(fields, "connection");
      const char* peer = kv_get(fields, "peer");
      p2p_logl(P2P_LOG_DETAIL, "nconn %s\n", connection != nullptr ? connection : "(none)");
      p2p_logl(P2P_LOG_DETAIL, "peer_name %s\n", peer != nullptr ? peer : "(none)");
      // The list is freed before this function returns, so the hook must copy what it wants to
      // keep.
      if (connection != nullptr && peer != nullptr && context->hooks.on_server_command != nullptr)
        context->hooks.on_server_command(context, command, fields);
    } else if (command == CMD_STOP) {
      // Set before the wake, so that whatever wakes finds the flag already up.
      context->stopping = true;
      p2p_wake(context);
      if (context->hooks.async_stop != nullptr) context->hooks.async_stop(context, 1);
    } else {
      p2p_logl(P2P_LOG_WARNING, "Unknown command %d ignored\n", command);
    }
    p2p_logl(P2P_LOG_INFO, "Processed Command %d\n", command);
  }
  kv_clear(fields);
  list_free(fields);
  return result;
}

bool p2p_is_sub_name(const char* name) {
  if (name == nullptr) return false;
  const std::size_t length = std::strlen(name);
  if (length < 8 || name[length - 1] == '_' || std::strncmp(name, "_SUB_", 5) != 0) return false;
  // Starting at 6 leaves at least one character after the prefix: "_SUB_a_1" passes, "_SUB_abc"
  // does not.
  for (std::size_t i = 6; i + 1 < length; ++i)
    if (name[i] == '_') return true;
  return false;
}

std::optional<std::string> p2p_sub_name_user(const char* name) {
  if (!p2p_is_sub_name(name)) return std::nullopt;
  const std::string text = name;
  // The check above guarantees at least 8 characters, so the subtraction cannot wrap. Searching
  // from the end keeps underscores inside the user part: "_SUB_a_b_1" finds index 8 and yields
  // "a_b".
  const std::size_t last = text.find_last_of('_', text.size() - 2);
  if (last == std::string::npos || last < 5) return std::nullopt;
  return text.substr(5, last - 5);
}
