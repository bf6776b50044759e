/*
 * Turns parsed reply items into the program's own network and member records. Strings and numbers
 * are copied, because the items are freed with their soap context. An unusable item is logged and
 * gives null, and the rest of the reply is still converted.
 */
#include "p2p/directory/pnws.h"
#include "p2p/util/p2p_log.h"
#include "pnwsH.h"

p2p_network* pnws_network_from_soap(const pnws::ns2__Network& item) {
  if (item.id == nullptr) {
    p2p_log("Directory service: a network without an id is left out\n");
    return nullptr;
  }
  p2p_network* network = p2p_network_new();
  network->id = *item.id;
  network->kind = 0;
  if (item.name != nullptr) network->name = *item.name;
  if (item.members != nullptr && item.members->__ptr != nullptr) {
    for (int i = 0; i < item.members->__size; ++i) {
      // The result can be ignored: the call itself appends the member to the network.
      if (item.members->__ptr[i] != nullptr) pnws_member_from_soap(*item.members->__ptr[i], network);
    }
  }
  return network;
}

p2p_member* pnws_member_from_soap(const pnws::ns2__Member& item, p2p_network* network) {
  if (item.username == nullptr || item.username->empty()) {
    p2p_log("Directory service: a member without a user name is left out\n");
    return nullptr;
  }
  p2p_member* member = p2p_member_new(network);
  member->username = *item.username;
  member->status = item.status != nullptr ? *item.status : 0;
  // With a null network the member is returned without being appended to a list.
  if (network != nullptr) list_append(network->members, member);
  return member;
}
