/*
 * Links and unlinks nodes under the list's lock and keeps `head` and `tail` right at both ends;
 * the two are null together when the list is empty. Removal by data is a find followed by a
 * removal by node.
 */
#include "p2p/util/list.h"

p2p_list* list_new() { return new p2p_list(); }

p2p_list_node* list_append(p2p_list* list, void* data) {
  std::lock_guard<std::recursive_mutex> guard(list->lock);
  auto* node = new p2p_list_node();
  node->data = data;
  node->prev = list->tail;
  if (list->tail != nullptr) list->tail->next = node;
  else list->head = node;
  list->tail = node;
  return node;
}

p2p_list_node* list_find(p2p_list* list, const void* data) {
  std::lock_guard<std::recursive_mutex> guard(list->lock);
  for (p2p_list_node* node = list->head; node != nullptr; node = node->next) {
    if (node->data == data) return node;
  }
  return nullptr;
}

void list_remove(p2p_list* list, p2p_list_node* node) {
  if (node == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(list->lock);
  if (node->prev != nullptr) node->prev->next = node->next;
  else list->head = node->next;
  if (node->next != nullptr) node->next->prev = node->prev;
  else list->tail = node->prev;
  delete node;
}

void list_remove_data(p2p_list* list, const void* data) {
  // Held across both calls so no other thread can free the found node in between. A null result is
  // passed on and ignored.
  std::lock_guard<std::recursive_mutex> guard(list->lock);
  list_remove(list, list_find(list, data));
}

void list_clear(p2p_list* list) {
  std::lock_guard<std::recursive_mutex> guard(list->lock);
  p2p_list_node* node = list->head;
  while (node != nullptr) {
    // Read before the delete, which takes the link with it.
    p2p_list_node* next = node->next;
    delete node;
    node = next;
  }
  list->head = list->tail = nullptr;
}

void list_free(p2p_list* list) {
  if (list == nullptr) return;
  // The guard inside is released on return, so the mutex is not destroyed while locked.
  list_clear(list);
  delete list;
}
