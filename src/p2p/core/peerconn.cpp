/*
 * Keeps one process-wide record of owner, callbacks and flags, which init claims, stop marks and
 * cleanup releases, all under its mutex. Disconnecting a member uses only that member's list and
 * lock, so it works whether or not the module is started.
 */
#include "p2p/core/peerconn.h"

#include <cstdlib>
#include <mutex>

namespace {

struct module_state {
  std::mutex lock;
  bool started = false;
  bool stop = false;
  peerconn_ops ops;
  void* owner = nullptr;
};

module_state& module() {
  static module_state state;
  return state;
}

}  // namespace

int peerconn_init(const peerconn_ops* ops, void* owner) {
  module_state& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  // The same owner may start again without a cleanup: its table is replaced and the stop flag
  // cleared.
  if (m.started && m.owner != owner) return -1;  // another owner's until its cleanup
  m.ops = ops != nullptr ? *ops : peerconn_ops{};
  m.owner = owner;
  m.stop = false;
  m.started = true;
  return 0;
}

void peerconn_stop(peerconn_stop_mode) {
  module_state& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  m.stop = true;
}

void peerconn_cleanup() {
  module_state& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  m.ops = peerconn_ops{};
  m.owner = nullptr;
  // The stop flag is left alone, so after a stop it still reads true until the next init.
  m.started = false;
}

void peerconn_disconnect(p2p_member* member) {
  if (member == nullptr || member->pending == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(member->pending->lock);
  // Blocks go first, while the nodes still lead to them; one lock spans both steps, so no other
  // holder meets a freed pointer.
  for (p2p_list_node* node = member->pending->head; node != nullptr; node = node->next) std::free(node->data);
  list_clear(member->pending);
}

void peerconn_send_changed(std::int64_t, const char*) {}

bool peerconn_started() {
  module_state& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.started;
}

bool peerconn_stopping() {
  module_state& m = module();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.stop;
}
