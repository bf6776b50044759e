/*
 * Locates the settings file from the environment, reads single values out of it, and turns the
 * cache size value into a limit, a byte count and a sentence naming its source. Overloads taking a
 * file name open a stream and hand it to the stream overloads, whose text ends in
 * cacheSizeFromText. No result is kept here, so each call reads again.
 */
#include "platform/settings_file.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/paths.h"
#include "platform/printable_text.h"
#include "platform/settings_ini.h"

namespace halvio {

std::string settingsFolderPath() {
  // A variable set to an empty string counts as unset, and the next one is tried.
  if (const char* home = std::getenv("HALVIO_HOME"); home && *home) return std::string(home) + "/config";
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config)
    return std::string(config) + "/halvio";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.config/halvio";
}

std::string settingsFilePath() { return settledFolder(settingsFolderPath()) + "/halvio.conf"; }

std::optional<std::string> readSettingsValue(const std::string& file, const std::string& key) {
  // A file that cannot be opened reads as empty data, so its keys are simply missing.
  std::ifstream in(file);
  return readSettingsValue(in, key);
}

std::optional<std::string> readSettingsValue(std::istream& in, const std::string& key) {
  const std::string data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return iniGeneralValue(data, key);
}

CacheSizeSetting cacheSizeFromText(const std::optional<std::string>& text) {
  CacheSizeSetting setting;
  if (!text) return setting;
  setting.present = true;
  const std::size_t first = text->find_first_not_of(" \t");
  const std::size_t last = text->find_last_not_of(" \t");
  const std::string digits =
      first == std::string::npos ? std::string() : text->substr(first, last - first + 1);
  // The cap of 12 digits, leading zeros included, keeps std::stoll in range; a sign or an inner
  // blank, as in "12 34", gives 0.
  const long long megabytes =
      digits.empty() || digits.size() > 12 || digits.find_first_not_of("0123456789") != std::string::npos
          ? 0
          : std::stoll(digits);
  // A written "0" lands with the refused texts; the original text is kept, blanks included, for
  // the message.
  if (megabytes > 0)
    setting.megabytes = megabytes;
  else
    setting.notUnderstood = *text;
  return setting;
}

CacheSizeSetting cacheSizeSetting(const std::string& file) {
  std::ifstream in(file);
  return cacheSizeSetting(in);
}

CacheSizeSetting cacheSizeSetting(std::istream& in) {
  return cacheSizeFromText(readSettingsValue(in, kCacheSizeSetting));
}

std::string cacheSizeOrigin(const CacheSizeSetting& setting, const std::string& fileAsItIs, bool printed) {
  const std::string megabytes = std::to_string(setting.megabytes) + " (MB)";
  const std::string file = printed ? printablePath(fileAsItIs) : fileAsItIs;
  // Tested first, because a setting not understood is also present.
  if (setting.notUnderstood)
    return std::string(kCacheSizeSetting) + " is \"" +
           (printed ? printableName(*setting.notUnderstood) : *setting.notUnderstood) + "\" in " + file +
           ", not a whole number of megabytes from 1 to 999999999999: " + megabytes + " is used";
  if (!setting.present)
    return std::string(kCacheSizeSetting) + " is not set in " + file + ": " + megabytes + " by default";
  return std::string(kCacheSizeSetting) + "=" + megabytes + " in " + file;
}

std::uint64_t cacheLimitBytes(long long megabytes) {
  // The largest accepted size, 999999999999 MB, is just under 10^18 bytes and fits 64 bits.
  return megabytes > 0 ? static_cast<std::uint64_t>(megabytes) * kCacheMegabyte : 0;
}

}  // namespace halvio
