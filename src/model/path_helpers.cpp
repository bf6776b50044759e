/*
 * Cuts and joins text at '/' by its characters alone; dots and doubled slashes pass through as
 * they are.
 */
#include "model/path_helpers.h"

std::string fileNameFromPath(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return path.substr(slash + 1);
}

std::string& appendPathComponent(std::string& path, const std::string& part) {
  if (!path.empty() && path.back() != '/' && (part.empty() || part.front() != '/')) {
    path += '/';
  }
  path += part;
  return path;
}
