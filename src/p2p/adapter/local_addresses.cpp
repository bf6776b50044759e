/*
 * Builds one comma-separated text of address/mask pairs from the system's IPv4 interfaces.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "p2p/adapter/p2p_adapter.h"

char* p2p_local_addresses() {
  constexpr std::size_t kMaxText = 255;
  std::string text;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
      if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_netmask) continue;
      if (entry->ifa_name && std::strcmp(entry->ifa_name, "lo0") == 0) continue;
      char address[INET_ADDRSTRLEN] = {0}, mask[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, address, sizeof address);
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr, mask, sizeof mask);
      std::string item = (text.empty() ? "" : ",") + std::string(address) + "/" + mask;
      // Items go in whole or not at all, and a shorter later one may still fit: at 240 characters,
      // an item of 16 is skipped but one of 15 is added.
      if (text.size() + item.size() > kMaxText) continue;
      text += item;
    }
    freeifaddrs(list);
  }
  // The caller owns this new[] array. It holds an empty string, not null, when getifaddrs fails.
  char* out = new char[text.size() + 1];
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
