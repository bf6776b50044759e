// Fuzz target: one line from the event (or notification) server as the
// event-channel client reads it: the login answer's verdict and the command.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "p2p/core/p2p_evclient.h"
#include "p2p/util/kv.h"
#include "p2p/util/list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static p2p_evclient* client = [] {
    p2p_evclient* made = p2p_evclient_new();
    made->user = "alice";
    return made;
  }();
  const std::string line(reinterpret_cast<const char*>(data), size);
  const bool accepted = p2p_evclient_login_accepted(client, line);
  // Only a line whose "event" value begins with digits that read 1 logs in.
  p2p_list* list = list_new();
  kv_parse(list, line);
  const char* value = kv_get(list, "event");
  if (accepted && (value == nullptr || value[0] < '0' || value[0] > '9' || std::strtol(value, nullptr, 10) != 1))
    std::abort();
  kv_clear(list);
  list_free(list);
  const int command = p2p_evclient_line_command(line);
  if (command < -1 || command > 1000000) std::abort();
  return 0;
}
