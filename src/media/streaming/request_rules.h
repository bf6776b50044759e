#pragma once

#include <string>

#include "media/streaming/request.h"

namespace http {
namespace server {

// The rules of RFC 9112 a complete request head must meet before it is
// served, whatever it asks for. Returns 0 when it meets them, else the
// status of the reply that refuses it:
// - 505 for a version other than HTTP/1.x (HTTP/2.0 and HTTP/3.7 among
//   them: those speak other protocols, not this text form);
// - 400 for an HTTP/1.1 (or later 1.x) request without a Host line, for any
//   request with more than one Host line or an invalid Host value (a host
//   name, an IPv4 address or a bracketed IPv6 literal, then an optional
//   ':' and digits; empty is allowed);
// - 400 for more than one Content-Length line, one whose value is not a
//   number (digits only: "abc", "-1" and the list "0, 5" are not) or is
//   larger than 2^63 - 1, or a Content-Length beside a Transfer-Encoding:
//   the length of what follows the head would be in doubt;
// - for a Transfer-Encoding: 400 in an HTTP/1.0 request; 501 for a coding
//   other than chunked (gzip among them: the server knows none); 400 when
//   the codings are not the single chunked.
// Field names are matched without regard to case.
int head_status(const request& req);

// Whether text is a valid Host value, or the authority of an absolute-form
// target (no user information; a '%' only as the start of "%XY" with two
// hexadecimal digits).
bool valid_host(const std::string& text);

}  // namespace server
}  // namespace http
