#pragma once

#include <string>

namespace http {
namespace server {

// The path and query of a request target: an absolute-form target
// ("http://host:port/a?b", scheme in any case) gives what follows its
// authority ("/a?b"; "/" when nothing does, "/?b" for "http://host?b"); any
// other target is returned as it is. False when the target is absolute but
// its authority is empty or not a valid host and port (user information
// included).
bool originForm(const std::string& target, std::string& out);

// The path of an origin-form target: what comes before its '?'. A query
// never names another file ("/a.mp4?t=1" is "/a.mp4"); an encoded "%3F"
// stays part of the path.
std::string pathPart(const std::string& target);

// Decodes a request uri into a path: "%XY" with two hexadecimal digits becomes
// that byte and '+' becomes a space; every other byte is copied. Returns false
// (out unspecified) for a '%' not followed by two hexadecimal digits.
bool urlDecode(const std::string& in, std::string& out);

// A decoded path the server may look up: not empty, beginning with '/', and
// without a ".." segment.
bool acceptablePath(const std::string& path);

// The text after the path's last full stop when that comes after its last
// slash ("/a/b.mp4" -> "mp4"; "/dir.x/file" -> ""), else empty.
std::string pathExtension(const std::string& path);

}  // namespace server
}  // namespace http
