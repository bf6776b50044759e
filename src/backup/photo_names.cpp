#include "backup/photo_names.h"

#include <cstring>

namespace halvio::backup {

std::string numberedName(const std::string& name, unsigned n) {
  if (n == 0) return name;
  const std::size_t dot = name.rfind('.');
  const std::string base = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  return base + " (" + std::to_string(n) + ")" + extension;
}

std::string temporaryName(const std::string& finalName, unsigned k) {
  if (k == 0) return "." + finalName + ".tmp";
  return "." + finalName + "(" + std::to_string(k) + ").tmp";
}

bool isTemporaryName(const std::string& name) {
  static const std::string suffix = ".tmp";
  return name.size() >= 1 + suffix.size() && name[0] == '.' &&
         name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string unstorableNameReason(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return "The photo has no usable name";
  for (char c : name) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return "The photo's name holds a control character, which the device does not allow";
    if (std::strchr("/\\:*?\"<>|", c))
      return std::string("The photo's name \"") + name + "\" holds '" + c + "', which the device does not allow";
  }
  return std::string();
}

}  // namespace halvio::backup
