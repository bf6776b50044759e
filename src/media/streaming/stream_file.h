#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace http {
namespace server {

// Where a request's reader puts the bytes of the file, one chunk at a time.
// Chunks are handed over (moved), so the streaming server writes them to the
// player without copying them again, and the buffers of chunks already sent
// come back for the next reads, so their memory is not made anew each time.
class chunk_queue {
 public:
  virtual ~chunk_queue() = default;
  // How many more chunks it takes now.
  virtual std::size_t room() = 0;
  // An empty buffer to read the next chunk into: the memory of a chunk sent
  // already when there is one.
  virtual std::vector<uint8_t> spare() = 0;
  // Takes the next chunk of the file.
  virtual void put(std::vector<uint8_t>&& chunk) = 0;
};

// Raised by stream_file::open when the file is missing or is a folder (the
// player gets 404).
class file_not_found : public std::runtime_error {
 public:
  file_not_found() : std::runtime_error("No such file") {}
};

// One request's use of a file: opened by stream_file::open on a reader
// thread, released when destroyed. One thread uses it at a time.
class stream_source {
 public:
  virtual ~stream_source() = default;

  // The file's size when the request began.
  virtual uint64_t size() const = 0;

  // Reads from offset, never past offset + length, putting each chunk into
  // queue in file order. Keeps reading ahead (several reads on their way) as
  // long as the queue has room for more chunks than are on their way;
  // returns when it has none on its way and the queue no room, when a short
  // read ends the run, or after a turn when another request waits for the
  // same file. Returns the bytes read; 0 (with room) means the file ends
  // before offset (it shrank). Throws when the file cannot be read (the
  // request then ends); a later request tries again from scratch.
  virtual uint64_t read(uint64_t offset, uint64_t length, chunk_queue& queue) = 0;
};

// A file the streaming server can serve: what a request path stands for.
// Shared by every request for it; thread-safe.
class stream_file {
 public:
  virtual ~stream_file() = default;

  // Makes the file ready for one request (this may reach the device and take
  // long: reader threads only). Throws file_not_found, or any std::exception
  // when the device cannot be reached.
  virtual std::unique_ptr<stream_source> open() = 0;
};

using stream_file_ptr = std::shared_ptr<stream_file>;

// Maps a request path (decoded, without the leading "/<token>/") to the file
// it stands for; null when the path is unknown. Called on the server's service
// thread, so it must not block; thread-safe against whoever registers paths.
using file_lookup = std::function<stream_file_ptr(const std::string& path)>;

}  // namespace server
}  // namespace http
