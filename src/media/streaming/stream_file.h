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

// Bytes of a file, one chunk at a time; the chunk is handed over (moved), so
// the streaming server writes it to the player without copying it again.
using chunk_sink = std::function<void(std::vector<uint8_t>&& chunk)>;
// How many more chunks the caller can take now.
using chunk_room = std::function<std::size_t()>;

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

  // Reads from offset, never past offset + length, handing each chunk to
  // sink in file order. Keeps reading ahead (several reads on their way) as
  // long as room() says the caller can take more chunks than are on their
  // way; returns when it has none on its way and room() is 0, when a short
  // read ends the run, or after a turn when another request waits for the
  // same file. Returns the bytes read; 0 (with room) means the file ends
  // before offset (it shrank). Throws when the file cannot be read (the
  // request then ends); a later request tries again from scratch.
  virtual uint64_t read(uint64_t offset, uint64_t length, const chunk_room& room, const chunk_sink& sink) = 0;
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
