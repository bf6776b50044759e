#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "media/streaming/stream_file.h"

namespace http {
namespace server {

// The files handed out to players: each smb URL registered gets a request
// path "<key>/<name>" (key: a number unique for the life of the registry,
// name: the file's decoded name) and the file object its requests share.
//
// Bounded: an entry that has been neither registered again nor requested for
// `unusedLifetime` is dropped, and beyond `capacity` entries the one used
// least recently goes. A dropped entry's path answers 404 from then on; the
// same smb URL registered again gets a new path.
//
// Not thread-safe: the facade guards it. Times come from the caller.
class stream_registry {
 public:
  using clock = std::chrono::steady_clock;
  // Makes the file object of a newly registered smb URL.
  using file_factory = std::function<stream_file_ptr(const std::string& smbUrl)>;

  stream_registry(std::size_t capacity, clock::duration unusedLifetime, file_factory factory);

  // The request path of smbUrl, registered now when it is not (or no longer)
  // known; counts as a use.
  std::string add(const std::string& smbUrl, const std::string& name, clock::time_point now);
  // The file a request path stands for (null when unknown); counts as a use.
  stream_file_ptr find(const std::string& path, clock::time_point now);
  // The smb URL a request path stands for, "" when unknown; not a use.
  std::string smbUrlOf(const std::string& path) const;

  std::size_t size() const { return byPath_.size(); }

 private:
  struct entry {
    std::string smbUrl;
    stream_file_ptr file;
    clock::time_point lastUse;
  };

  // Drops entries unused for too long, then the least recently used beyond
  // the capacity (room for one more when making room).
  void prune(clock::time_point now, std::size_t room);

  const std::size_t capacity_;
  const clock::duration unusedLifetime_;
  file_factory factory_;
  std::map<std::string, entry> byPath_;         // request path -> entry
  std::map<std::string, std::string> bySource_;  // smb URL -> request path
  unsigned long nextKey_ = 1;
};

}  // namespace server
}  // namespace http
