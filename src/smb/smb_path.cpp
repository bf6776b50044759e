// Path helpers of SMBFile: components separated by '/', no leading '/'.
#include "smb/smb_file.h"

namespace com_tobrant {

std::string joinPath(const std::string& left, const std::string& right) {
  if (left.empty()) return right;  // the share root: entries carry no leading '/'
  if (right.empty()) return left;
  if (left.back() == '/' || right.front() == '/') return left + right;
  return left + "/" + right;
}

std::string parentPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string fileNameFromPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace com_tobrant
