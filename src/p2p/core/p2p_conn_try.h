#pragma once

#include <string>

#include "p2p/core/p2p_conn.h"
#include "p2p/core/p2p_conn_open.h"
#include "p2p/core/p2p_context.h"

// One try of an open: the record set up (made or reset), ports, the connect
// request or accept and its answer, the wait for the connect command and the
// link, and the busy back-off.

struct p2pconn_try_request {
  std::string nconn;
  std::string app_data;
  int transport = P2P_TCP;
  int setup_role = P2P_REQUESTER;
  int conn_try = 0;
  int dir = 0;
  const p2p_conn_ops* ops = nullptr;
  void* owner = nullptr;
  p2p_conn_info* info = nullptr;
};

// Runs the try on the record (null: a new one is made and added). Called with
// conn_lock held and, for an existing record, its use_lock; releases both.
// 0 connected over the internet, 1 through the relay, 2 on the local network;
// -1 closed or stopped; else minus the recorded error code.
int p2pconn_open_try(p2p_context* context, const char* peer, p2pconn* record, const p2pconn_try_request& request);
