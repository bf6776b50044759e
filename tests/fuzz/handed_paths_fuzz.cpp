// What a second start of the application sends the running one over the
// local socket: absolute paths, each ended by a NUL byte. Input: the bytes
// the running one read from one connection (64 KiB at most are kept).
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/support/fuzz_target.h"
#include "platform/handed_paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> paths = halvio::readHandedPaths(message);
  std::size_t ends = 0;
  for (const char c : message) ends += c == '\0';
  HALVIO_FUZZ_CHECK(paths.size() <= ends);
  // Every path is one the sender could have handed: absolute, no NUL, and
  // found in the message as it is, followed by its end.
  std::size_t from = 0;
  for (const std::string& path : paths) {
    HALVIO_FUZZ_CHECK(!path.empty() && path.front() == '/');
    HALVIO_FUZZ_CHECK(path.find('\0') == std::string::npos);
    // Whole: where a piece begins (at the start or after a NUL), not the
    // end of a longer piece.
    const std::string piece = path + '\0';
    std::size_t at = message.find(piece, from);
    while (at != std::string_view::npos && at != 0 && message[at - 1] != '\0') at = message.find(piece, at + 1);
    HALVIO_FUZZ_CHECK(at != std::string_view::npos);
    from = at + piece.size();
  }
  // What the sender writes for them reads back as the same paths, in order,
  // whatever batches they fill.
  std::vector<std::string> leftOut;
  std::vector<std::string> back;
  for (const std::string& batch : halvio::handedPathBatches(paths, &leftOut)) {
    HALVIO_FUZZ_CHECK(!batch.empty() && batch.size() <= halvio::kMaxHandedPathsMessage && batch.back() == '\0');
    for (std::string& path : halvio::readHandedPaths(batch)) back.push_back(std::move(path));
  }
  if (size <= halvio::kMaxHandedPathsMessage) HALVIO_FUZZ_CHECK(leftOut.empty());
  if (leftOut.empty()) HALVIO_FUZZ_CHECK(back == paths);
  return 0;
}
