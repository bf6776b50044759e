/*
 * Packs paths into NUL-ended messages of bounded size and takes such messages apart again. Both
 * directions check for the leading slash themselves, so the reader does not depend on what the
 * sender let through.
 */
#include "platform/handed_paths.h"

namespace halvio {
namespace {

bool handable(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos &&
         path.size() + 1 <= kMaxHandedPathsMessage;
}

}  // namespace

std::vector<std::string> handedPathBatches(const std::vector<std::string>& paths, std::vector<std::string>* leftOut) {
  std::vector<std::string> batches;
  std::string batch;
  for (const std::string& path : paths) {
    if (!handable(path)) {
      if (leftOut) leftOut->push_back(path);
      continue;
    }
    // batch is not empty here: handable() passes no path that exceeds the limit with its NUL, so
    // no empty message arises.
    if (batch.size() + path.size() + 1 > kMaxHandedPathsMessage) {
      batches.push_back(std::move(batch));
      // A moved-from string has an unspecified value.
      batch.clear();
    }
    batch += path;
    batch += '\0';
  }
  if (!batch.empty()) batches.push_back(std::move(batch));
  return batches;
}

std::vector<std::string> readHandedPaths(std::string_view message) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  for (std::size_t end; (end = message.find('\0', start)) != std::string_view::npos; start = end + 1) {
    const std::string_view path = message.substr(start, end - start);
    if (!path.empty() && path.front() == '/') paths.emplace_back(path);
  }
  return paths;
}

}  // namespace halvio
