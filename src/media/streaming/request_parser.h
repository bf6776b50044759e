#pragma once

#include <cstddef>
#include <utility>

#include "media/streaming/request.h"

namespace http {
namespace server {

// Incremental parser of one HTTP request head (request line and headers),
// fed byte by byte as the bytes arrive, over as many reads as it takes.
//
// Field lines are read as RFC 9112 writes them: a token, a colon right
// after it, then the value, where blanks and tabs before and after the
// value are not part of it and tabs may stand inside it. Strict on the rest:
// the version is "HTTP/", one digit, '.', one digit (RFC 9112: "HTTP/01.1"
// and "HTTP/1.10" are bad), a request line and every header line must end
// with CR LF, white space
// between a name and its colon, and a control byte other than the tab (CR,
// LF and NUL among them) inside a value make the request bad. An obsolete
// folded line (starting with a blank or a tab after a header) continues the
// last header's value, the fold read as one blank. Empty lines (CR LF) before
// the request line are skipped, as RFC 9112 asks of a server that reads a
// stream of requests. The parser sets no limit
// on lengths: the caller caps the size of the head it is willing to read.
//
// No state beyond its own and the request it fills; one thread at a time.
class request_parser {
 public:
  enum result_type { complete, bad, more };

  request_parser() = default;

  // Back to the start of a request (the request object is not cleared).
  void reset() { state_ = method_start; }

  // Whether the request line has arrived in full and well-formed (its CR LF
  // has been read), so the request's path can be looked at before the rest
  // of the head.
  bool request_line_complete() const { return state_ >= header_line_start; }

  // Feeds [begin, end) into req. Returns complete once the head is complete, bad
  // at the first byte that cannot belong to a request, more when the
  // bytes ran out first; and the position after the last byte looked at
  // (bytes after a complete head are left alone).
  template <typename InputIterator>
  std::pair<result_type, InputIterator> parse(request& req, InputIterator begin, InputIterator end) {
    while (begin != end) {
      const result_type result = consume(req, static_cast<unsigned char>(*begin++));
      if (result != more) return {result, begin};
    }
    return {more, begin};
  }

 private:
  // One step of the state machine.
  result_type consume(request& req, unsigned char input);

  enum state {
    leading_newline,  // a CR before the request line: its LF must follow
    method_start,
    method,
    uri,
    http_version_h,
    http_version_t_1,
    http_version_t_2,
    http_version_p,
    http_version_slash,
    http_version_major_start,
    http_version_major,
    http_version_minor_start,
    http_version_minor,
    expecting_newline_1,
    header_line_start,
    header_name,
    header_value_start,  // blanks and tabs before the value are skipped
    header_value,
    expecting_newline_2,
    expecting_newline_3
  };

  state state_ = method_start;
};

}  // namespace server
}  // namespace http
