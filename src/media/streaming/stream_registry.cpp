/*
 * Keeps two maps in step, request path to entry and smb URL to request path, so that an entry can
 * be reached from either side. Registering and finding both move its last use forward, and pruning
 * goes by that time. An entry has to enter and leave both maps together.
 */
#include "media/streaming/stream_registry.h"

#include <algorithm>

namespace http {
namespace server {

stream_registry::stream_registry(std::size_t capacity, clock::duration unusedLifetime, file_factory factory)
    : capacity_(std::max<std::size_t>(capacity, 1)), unusedLifetime_(unusedLifetime), factory_(std::move(factory)) {}

std::string stream_registry::add(const std::string& smbUrl, const std::string& name, clock::time_point now) {
  prune(now, 0);
  const auto known = bySource_.find(smbUrl);
  if (known != bySource_.end()) {
    byPath_.at(known->second).lastUse = now;
    return known->second;
  }
  // Room is made before the insert, so the new entry cannot be the one dropped: with capacity 3
  // and 3 entries, 3 + 1 > 3 removes the least recently used.
  prune(now, 1);
  const std::string path = std::to_string(nextKey_++) + "/" + name;
  byPath_[path] = entry{smbUrl, factory_(smbUrl), now};
  bySource_[smbUrl] = path;
  return path;
}

stream_file_ptr stream_registry::find(const std::string& path, clock::time_point now) {
  const auto found = byPath_.find(path);
  if (found == byPath_.end()) return nullptr;
  if (now - found->second.lastUse >= unusedLifetime_) {
    prune(now, 0);
    return nullptr;
  }
  found->second.lastUse = now;
  return found->second.file;
}

std::string stream_registry::smbUrlOf(const std::string& path) const {
  const auto found = byPath_.find(path);
  return found == byPath_.end() ? std::string() : found->second.smbUrl;
}

void stream_registry::prune(clock::time_point now, std::size_t room) {
  const auto drop = [this](std::map<std::string, entry>::iterator it) {
    // Goes first, because the smb URL is read from the entry that the next line destroys.
    bySource_.erase(it->second.smbUrl);
    return byPath_.erase(it);
  };
  for (auto it = byPath_.begin(); it != byPath_.end();) {
    it = now - it->second.lastUse >= unusedLifetime_ ? drop(it) : std::next(it);
  }
  while (!byPath_.empty() && byPath_.size() + room > capacity_) {
    drop(std::min_element(byPath_.begin(), byPath_.end(), [](const auto& a, const auto& b) {
      return a.second.lastUse < b.second.lastUse;
    }));
  }
}

}  // namespace server
}  // namespace http
