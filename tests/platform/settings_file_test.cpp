#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "platform/settings_file.h"
#include "platform/temp_folder.h"

namespace {

// The application's settings file as halvio-core reads it: the key in the
// [General] section (or before any section), nowhere else; a cache size that
// is absent, 0 or not a whole number gives the default.
TEST(SettingsFile, TheCacheSizeIsReadFromTheGeneralSection) {
  halvio::test::TempFolder folder;
  const std::string file = folder.path() + "/halvio.conf";
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file
    std::optional<std::string> value;
    long long megabytes;
  } cases[] = {
      {"no file", nullptr, std::nullopt, halvio::kDefaultCacheMegabytes},
      {"in [General]", "[General]\nsort_files_by_date=true\ncachesize_preference=2048\n", "2048", 2048},
      {"before any section", "cachesize_preference = 4096\r\n", "4096", 4096},
      {"quoted", "[General]\ncachesize_preference=\"300\"\n", "300", 300},
      {"another section's", "[Other]\ncachesize_preference=2048\n", std::nullopt, halvio::kDefaultCacheMegabytes},
      {"a key that only begins alike", "[General]\ncachesize_preference_old=2048\n", std::nullopt,
       halvio::kDefaultCacheMegabytes},
      {"zero", "[General]\ncachesize_preference=0\n", "0", halvio::kDefaultCacheMegabytes},
      {"negative", "[General]\ncachesize_preference=-5\n", "-5", halvio::kDefaultCacheMegabytes},
      {"not a number", "[General]\ncachesize_preference=big\n", "big", halvio::kDefaultCacheMegabytes},
      {"too long a number", "[General]\ncachesize_preference=99999999999999999999\n", "99999999999999999999",
       halvio::kDefaultCacheMegabytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(file.c_str());
    if (c.text) std::ofstream(file) << c.text;
    EXPECT_EQ(halvio::readSettingsValue(file, halvio::kCacheSizeSetting), c.value);
    EXPECT_EQ(halvio::cacheSizeSetting(file), c.megabytes);
  }
}

TEST(SettingsFile, ThePathFollowsHalvioHomeThenTheConfigFolder) {
  ::setenv("HALVIO_HOME", "/tmp/halvio-home-y", 1);
  EXPECT_EQ(halvio::settingsFilePath(), "/tmp/halvio-home-y/config/halvio.conf");
  ::unsetenv("HALVIO_HOME");
  ::setenv("XDG_CONFIG_HOME", "/tmp/config-y", 1);
  EXPECT_EQ(halvio::settingsFilePath(), "/tmp/config-y/halvio/halvio.conf");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
