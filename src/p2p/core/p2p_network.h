#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "p2p/util/list.h"

// What the directory service reports of the user's peer networks: one
// p2p_network per network with its p2p_member records, made by the directory
// client at login and owned by the manager until logout.
//
// Threads: the lists carry their own locks. A member's member_lock is the
// manager's (it serialises opening and closing the member's connection);
// open_count is an atomic because the manager reads it outside that lock.

struct p2p_member;

struct p2p_network {
  std::int64_t id = 0;   // the directory service's network id
  std::int32_t kind = 0;  // 0 for every network the directory client makes
  std::string name;       // empty: none
  p2p_list* members = nullptr;       // of p2p_member*, in the service's order
  p2p_list* spare_list_1 = nullptr;  // made empty; nothing adds to them
  p2p_list* spare_list_2 = nullptr;
  std::int32_t flags = 0;
};

// An entry of a member's sessions list: what a notification session of the
// peer-connection module would keep. Nothing in this system makes one; the
// member still frees any it holds.
struct p2p_member_session {
  std::string name;
  std::int32_t type = 0;
  p2p_list* blocks = nullptr;  // owned blocks, each from std::malloc
  void* data = nullptr;        // from std::malloc; owned (and freed) only when type is 1
};

struct p2p_member {
  p2p_network* network = nullptr;  // back pointer to the network that lists it
  std::string username;            // the member's node name; empty: none
  std::int32_t status = 0;         // as the directory service gave it
  std::string local_ip;            // the phone's own tunnel address towards it; empty: none
  p2p_list* sessions = nullptr;    // of p2p_member_session*
  p2p_list* pending = nullptr;     // owned blocks, each from std::malloc
  std::recursive_mutex member_lock;
  std::recursive_mutex spare_lock;  // made and destroyed with the member; nothing takes it
  std::atomic<std::int32_t> open_count{0};  // users of the member's tunnel connection
};

// A network with id 0, kind 0, no name, three empty lists and flags 0.
p2p_network* p2p_network_new();
// A member of network (not yet in its members list), with empty lists.
p2p_member* p2p_member_new(p2p_network* network);
// Frees the member's texts, every session entry (with its blocks, and its data
// when its type is 1), every pending block, both lists and the record. The
// caller has removed it from its network's list. Null is ignored.
void p2p_member_free(p2p_member* member);
// Frees every member of the network (p2p_member_free), the three lists and the
// record. Null is ignored.
void p2p_network_free(p2p_network* network);
// Frees every network of a list of p2p_network* and the list. Null is ignored.
void p2p_network_list_free(p2p_list* networks);
