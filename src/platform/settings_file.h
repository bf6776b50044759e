#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace halvio {

// The settings file the application keeps (an INI file, its keys in the
// [General] section): $HALVIO_HOME/config/halvio.conf when HALVIO_HOME is
// set (halvio-core's --data sets it), else $XDG_CONFIG_HOME/halvio/halvio.conf
// (~/.config/halvio/halvio.conf). Nothing is created.
std::string settingsFilePath();

// The value of key in the [General] section of the INI file (or before any
// section), white space around it and the quotes the writer puts around
// some values removed; nothing when the file or the key is missing.
std::optional<std::string> readSettingsValue(const std::string& file, const std::string& key);
// The same, read from in.
std::optional<std::string> readSettingsValue(std::istream& in, const std::string& key);

// The file cache's size limit, a whole number of megabytes as the settings
// screen shows them (decimal, as every size the programs show: 1 MB is
// 1,000,000 bytes), and its value when the setting is absent, 0 or not a
// whole number.
constexpr const char* kCacheSizeSetting = "cachesize_preference";
constexpr long long kDefaultCacheMegabytes = 1000;
constexpr std::uint64_t kCacheMegabyte = 1000000;

// The file cache's limit in megabytes as the settings file sets it (the
// default where it does not).
long long cacheSizeSetting(const std::string& file);
long long cacheSizeSetting(std::istream& in);

// The limit in bytes of a cache size setting (0 for none).
std::uint64_t cacheLimitBytes(long long megabytes);

}  // namespace halvio
