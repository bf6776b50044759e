/*
 * Creates and frees the tree of networks, members, sessions and blocks. Freeing runs from the top
 * down: each level walks its list under that list's lock, frees what the nodes point to, then
 * frees the list and the record.
 */
#include "p2p/core/p2p_network.h"

#include <cstdlib>

namespace {

// Frees every block of a list of std::malloc'd blocks and empties it.
void free_blocks(p2p_list* blocks) {
  if (blocks == nullptr) return;
  std::lock_guard<std::recursive_mutex> guard(blocks->lock);
  for (p2p_list_node* node = blocks->head; node != nullptr; node = node->next) std::free(node->data);
  // Until this call the nodes still hold freed pointers, so it runs under the same lock as the
  // loop.
  list_clear(blocks);
}

void free_session(p2p_member_session* session) {
  if (session == nullptr) return;
  free_blocks(session->blocks);
  list_free(session->blocks);
  if (session->type == 1) std::free(session->data);
  delete session;
}

}  // namespace

p2p_network* p2p_network_new() {
  auto* network = new p2p_network();
  network->members = list_new();
  network->spare_list_1 = list_new();
  network->spare_list_2 = list_new();
  return network;
}

// Sets only the back pointer; until the caller adds the member to the network's list,
// p2p_network_free will not reach it.
p2p_member* p2p_member_new(p2p_network* network) {
  auto* member = new p2p_member();
  member->network = network;
  member->sessions = list_new();
  member->pending = list_new();
  return member;
}

void p2p_member_free(p2p_member* member) {
  if (member == nullptr) return;
  // The guard's scope closes before list_free, because the lock is part of the list.
  if (member->sessions != nullptr) {
    std::lock_guard<std::recursive_mutex> guard(member->sessions->lock);
    for (p2p_list_node* node = member->sessions->head; node != nullptr; node = node->next)
      free_session(static_cast<p2p_member_session*>(node->data));
  }
  list_free(member->sessions);
  free_blocks(member->pending);
  list_free(member->pending);
  delete member;
}

void p2p_network_free(p2p_network* network) {
  if (network == nullptr) return;
  if (network->members != nullptr) {
    std::lock_guard<std::recursive_mutex> guard(network->members->lock);
    // Freeing a member leaves its node in place, so stepping to the next one stays valid.
    for (p2p_list_node* node = network->members->head; node != nullptr; node = node->next)
      p2p_member_free(static_cast<p2p_member*>(node->data));
  }
  list_free(network->members);
  list_free(network->spare_list_1);
  list_free(network->spare_list_2);
  delete network;
}

void p2p_network_list_free(p2p_list* networks) {
  if (networks == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> guard(networks->lock);
    for (p2p_list_node* node = networks->head; node != nullptr; node = node->next)
      p2p_network_free(static_cast<p2p_network*>(node->data));
  }
  list_free(networks);
}
