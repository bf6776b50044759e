/*
 * Typed reads go through the virtual value(), so they convert alike for each store and give false
 * or 0 instead of an error.
 */
#include "app/services/settings_store.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace halvio::app {

bool SettingsStore::boolValue(const std::string& key) const {
  std::optional<std::string> v = value(key);
  if (!v) return false;
  std::string lower = *v;
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "true" || lower == "1";
}

long long SettingsStore::intValue(const std::string& key) const {
  std::optional<std::string> v = value(key);
  if (!v || v->empty()) return 0;
  char* end = nullptr;
  const long long n = std::strtoll(v->c_str(), &end, 10);
  // The number must reach the text's end: "12" gives 12, "12x" gives 0.
  return end && *end == '\0' ? n : 0;
}

std::optional<std::string> MemorySettingsStore::value(const std::string& key) const {
  auto it = m_values.find(key);
  if (it == m_values.end()) return std::nullopt;
  return it->second;
}

}  // namespace halvio::app
