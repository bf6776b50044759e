#include "media/streaming/request_path.h"

#include "platform/percent_coding.h"

namespace http {
namespace server {

bool urlDecode(const std::string& in, std::string& out) {
  return halvio::percentDecode(in, out, {halvio::PlusSign::space, halvio::BadEscape::rejected});
}

bool acceptablePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string pathExtension(const std::string& path) {
  const std::size_t lastSlash = path.find_last_of('/');
  const std::size_t lastDot = path.find_last_of('.');
  if (lastDot == std::string::npos || (lastSlash != std::string::npos && lastDot < lastSlash)) return {};
  return path.substr(lastDot + 1);
}

}  // namespace server
}  // namespace http
