// libFuzzer target: the streaming server's request head, from the raw bytes
// a player sends to what the server would look up and serve: the incremental
// parser (fed in two pieces, split where the first byte says), the head's
// rules (version, Host, Content-Length, Transfer-Encoding), the target's
// absolute form, the path without its query, the decoding and checks, the Range header against a few file sizes, and the
// MIME type of the extension.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/streaming/byte_range.h"
#include "media/streaming/mime_types.h"
#include "media/streaming/request_parser.h"
#include "media/streaming/request_path.h"
#include "media/streaming/request_rules.h"

using namespace http::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t split = size > 1 ? 1 + data[0] % (size - 1) : 1;
  const char* begin = reinterpret_cast<const char*>(data) + 1;
  const char* middle = reinterpret_cast<const char*>(data) + split;
  const char* end = reinterpret_cast<const char*>(data) + size;

  request req;
  request_parser parser;
  auto result = parser.parse(req, begin, middle);
  if (result.first == request_parser::more) result = parser.parse(req, middle, end);
  if (result.first != request_parser::complete) return 0;

  // A version is one digit each side of its dot.
  if (req.http_version_major < 0 || req.http_version_major > 9 || req.http_version_minor < 0 ||
      req.http_version_minor > 9)
    __builtin_trap();
  const int status = head_status(req);
  if (status != 0 && status != 400 && status != 501 && status != 505) __builtin_trap();
  std::string target;
  std::string path;
  if (originForm(req.uri, target) && pathPart(target).find('?') != std::string::npos) __builtin_trap();
  if (originForm(req.uri, target) && urlDecode(pathPart(target), path) && acceptablePath(path)) {
    const std::string type = mime_types::extension_to_type(pathExtension(path));
    if (type.empty()) __builtin_trap();
  }
  const range_request range = parse_range(req);
  for (const uint64_t fileSize : {uint64_t{0}, uint64_t{1}, uint64_t{1000}, uint64_t{1} << 40}) {
    const byte_range r = resolve_range(range, fileSize);
    // What the reply would promise must lie inside the file.
    if ((r.kind == byte_range::partial || r.kind == byte_range::whole) && r.length > 0 &&
        (r.first >= fileSize || r.length > fileSize - r.first)) {
      __builtin_trap();
    }
    if (r.kind == byte_range::partial && r.length == 0) __builtin_trap();
  }
  return 0;
}
