#include "platform/settings_file.h"

#include <cstdlib>
#include <fstream>

namespace halvio {
namespace {

std::string trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

std::string settingsFilePath() {
  if (const char* home = std::getenv("HALVIO_HOME"); home && *home)
    return std::string(home) + "/config/halvio.conf";
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::string(config) + "/halvio/halvio.conf";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.config/halvio/halvio.conf";
}

std::optional<std::string> readSettingsValue(const std::string& file, const std::string& key) {
  std::ifstream in(file);
  return readSettingsValue(in, key);
}

std::optional<std::string> readSettingsValue(std::istream& in, const std::string& key) {
  std::string line;
  bool general = true;  // keys before any section belong to it too
  while (std::getline(in, line)) {
    line = trimmed(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line[0] == '[') {
      general = line == "[General]";
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!general || equals == std::string::npos || trimmed(line.substr(0, equals)) != key) continue;
    std::string value = trimmed(line.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return std::nullopt;
}

long long cacheSizeSetting(const std::string& file) {
  std::ifstream in(file);
  return cacheSizeSetting(in);
}

long long cacheSizeSetting(std::istream& in) {
  const std::optional<std::string> text = readSettingsValue(in, kCacheSizeSetting);
  if (!text || text->empty() || text->size() > 12 ||
      text->find_first_not_of("0123456789") != std::string::npos)
    return kDefaultCacheMegabytes;
  const long long megabytes = std::atoll(text->c_str());
  return megabytes > 0 ? megabytes : kDefaultCacheMegabytes;
}

std::uint64_t cacheLimitBytes(long long megabytes) {
  return megabytes > 0 ? static_cast<std::uint64_t>(megabytes) * kCacheMegabyte : 0;
}

}  // namespace halvio
