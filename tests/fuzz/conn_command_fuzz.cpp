// Fuzz target: the server's commands about peer connections. The input is an
// event-poll answer; its lines go through the command dispatcher (user
// "alice") to the connection handlers, against a record of peer "dev1" that
// waits for its connect command (connection 100, try 1, direction 0, UDP).
// Runs in a private network namespace: links the commands start reach no one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_conn_table.h"
#include "p2p/core/p2p_context.h"
#include "p2p/core/p2p_control.h"
#include "support/netns.h"

namespace {

p2p_context* make_context() {
  halvio::test::enterPrivateNetwork();
  if (!halvio::test::privateNetwork()) std::exit(77);
  p2p_context* context = p2p_new();
  p2p_init(context);
  context->username = "alice";
  context->my_ip = "5.1.2.3";
  context->link_ops.hello = [](p2pconn*, int, int, int, const char*, int, void*) { return false; };
  return context;
}

void add_waiting_record(p2p_context* context) {
  auto* record = new p2pconn();
  record->context = context;
  record->peer = "dev1";
  record->nconn = "100";
  record->conn_try = 1;
  record->conn_type = P2P_UDP;
  record->phase = P2P_PHASE_REQUESTED;
  record->status = 5;
  std::lock_guard<std::recursive_mutex> lock(context->conn_lock);
  context->conns.push_back(record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static p2p_context* context = make_context();
  add_waiting_record(context);
  const std::string answer(reinterpret_cast<const char*>(data), size);
  const int handled = p2p_dispatch_answer(context, answer);
  if (handled < 0 || static_cast<std::size_t>(handled) > size) std::abort();
  // Open requests end at once (the session is not running); links end on
  // their first error. Nothing may be left behind.
  while (p2p_detached_count(context) > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  for (const char* peer : {"dev1", "DEV1"}) p2pconn_destroy(context, peer);
  std::lock_guard<std::recursive_mutex> lock(context->conn_lock);
  if (!context->conns.empty()) std::abort();
  return 0;
}
