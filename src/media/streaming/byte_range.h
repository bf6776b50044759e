#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "media/streaming/request.h"

namespace http {
namespace server {

// What the Range header of a request asks for, read before the file's size is
// known. Only the first header named "Range" (any case) counts, and only when
// its value begins with "bytes=" (the unit in any case) and the request has no
// If-Range (the server sends no validators, so none can match). The rest must be a list of
// ranges as HTTP writes them: "a-b", "a-" or "-n", separated by commas with
// optional spaces or tabs around them; empty list elements (",,") are
// allowed, but the list needs at least one range and nothing may come
// before the first one except commas. A value that does not follow this
// ("bytes=", "bytes= 1-2", "bytes=1-2-3", "bytes=0--1"), or that holds a range
// whose end lies before its start ("5-1"), is ignored as if no Range header
// had been sent (the whole file, 200). A valid list is kept whole: which of
// its ranges is served depends on the file's size (resolve_range).
//
// A number too large for 64 bits counts as the largest 64-bit value: past the
// end of any file (a first position there is unsatisfiable, a last one is
// clamped).
struct single_range {
  std::optional<uint64_t> first;  // "a" of "a-b" / "a-"
  std::optional<uint64_t> last;   // "b" of "a-b", or n of the suffix form "-n"
};

struct range_request {
  bool present = false;              // a Range header that counts was sent
  std::vector<single_range> ranges;  // in the order asked; not empty when present
};

range_request parse_range(const request& req);

// The bytes a reply carries, once the file's size is known.
struct byte_range {
  enum kind_type {
    whole,          // no range asked: 200, every byte
    partial,        // 206, bytes first..last (inclusive)
    unsatisfiable   // 416 with "Content-Range: bytes */size"
  };
  kind_type kind = whole;
  uint64_t first = 0;   // first byte sent
  uint64_t length = 0;  // bytes sent: first .. first + length - 1

  uint64_t last() const { return first + length - 1; }
};

// Resolves the ranges asked against a file of `size` bytes. A list is
// satisfiable when any of its ranges is, and then its first satisfiable range
// is served (one range: no multipart reply); unsatisfiable only when none is.
// - none asked: whole (for an empty file, a length of 0);
// - "-n": the last n bytes (all of them when n >= size); n = 0 is unsatisfiable;
// - "a-" and "a-b": a past the end (or a > b, which parse_range never
//   gives) is unsatisfiable; b past the end is clamped to size - 1;
// - on an empty file: whole (length 0) when a suffix "-n" with n > 0 is
//   among the ranges, else unsatisfiable.
byte_range resolve_range(const range_request& range, uint64_t size);

}  // namespace server
}  // namespace http
