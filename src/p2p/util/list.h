#pragma once

#include <mutex>

// A doubly linked list with its own recursive lock. The list owns its nodes,
// never the data they point to.
//
// Each function holds the list's lock for its duration, so a thread may nest
// calls on the same list. Walking the list (head to tail through `next`) is
// left to callers: one that shares the list with other threads holds `lock`
// while it walks and while it reads the data it found.

struct p2p_list_node {
  p2p_list_node* prev = nullptr;
  void* data = nullptr;
  p2p_list_node* next = nullptr;
};

struct p2p_list {
  std::recursive_mutex lock;
  p2p_list_node* head = nullptr;
  p2p_list_node* tail = nullptr;
};

// A new empty list; never null (allocation failure throws std::bad_alloc,
// which the core treats like the end of the process).
p2p_list* list_new();
// Appends a node holding data at the tail and returns it.
p2p_list_node* list_append(p2p_list* list, void* data);
// The first node whose data is that pointer, or null.
p2p_list_node* list_find(p2p_list* list, const void* data);
// Unlinks and frees the first node holding data (none: nothing happens).
void list_remove_data(p2p_list* list, const void* data);
// Unlinks and frees the node, which must belong to the list.
void list_remove(p2p_list* list, p2p_list_node* node);
// Unlinks and frees every node.
void list_clear(p2p_list* list);
// Frees every node and the list (not the data). Null is ignored.
void list_free(p2p_list* list);
