#pragma once

#include <string>

namespace http {
namespace server {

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
