#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>

namespace halvio {

// The settings file the application keeps (an INI file, its keys in the
// [General] section): $HALVIO_HOME/config/halvio.conf when HALVIO_HOME is
// set (halvio-core's --data sets it), else $XDG_CONFIG_HOME/halvio/halvio.conf
// (~/.config/halvio/halvio.conf). Nothing is created. Its folder is the real
// path once the programs' start checked it (prepareDataFolders).
std::string settingsFilePath();
// The folder of the settings file as the environment names it.
std::string settingsFolderPath();

// The value of key in the settings file, as the application reads it
// (iniGeneralValue: the last general key of that name, its quotes and
// escapes read as Qt's INI format reads them); nothing when the file or the
// key is missing.
std::optional<std::string> readSettingsValue(const std::string& file, const std::string& key);
// The same, read from in.
std::optional<std::string> readSettingsValue(std::istream& in, const std::string& key);

// The file cache's size limit, a whole number of megabytes as the settings
// screen shows them (decimal, as every size the programs show: 1 MB is
// 1,000,000 bytes), and its value when the setting is absent or is not a
// size.
constexpr const char* kCacheSizeSetting = "cachesize_preference";
constexpr long long kDefaultCacheMegabytes = 1000;
constexpr std::uint64_t kCacheMegabyte = 1000000;

// The file cache's limit as a settings file sets it, taken alike by both
// programs.
struct CacheSizeSetting {
  long long megabytes = kDefaultCacheMegabytes;
  // The setting's text when it is no size (the default is used then).
  std::optional<std::string> notUnderstood;
  // The file holds the setting (a size or not).
  bool present = false;
};

// A cache size from the setting's text: 1 to 12 decimal digits, blanks and
// tabs around them allowed, more than 0. Absent gives the default; any other
// text gives the default and is kept as not understood.
CacheSizeSetting cacheSizeFromText(const std::optional<std::string>& text);
CacheSizeSetting cacheSizeSetting(const std::string& file);
CacheSizeSetting cacheSizeSetting(std::istream& in);

// Where a cache size comes from, for a person: "cachesize_preference=8 (MB)
// in FILE", "cachesize_preference is not set in FILE: 1000 (MB) by default",
// or "cachesize_preference is "abc" in FILE, not a whole number of
// megabytes from 1 to 999999999999: 1000 (MB) is used". The text is the
// file's own, not escaped (for the log, which escapes its lines); printed
// writes it for a terminal: the value as a name (printableName), the file as
// a path a shell takes back (printablePath).
std::string cacheSizeOrigin(const CacheSizeSetting& setting, const std::string& file, bool printed = false);

// The limit in bytes of a cache size setting (0 for none).
std::uint64_t cacheLimitBytes(long long megabytes);

}  // namespace halvio
