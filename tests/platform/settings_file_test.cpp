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
// is absent gives the default, one that is no whole number of megabytes the
// default and its text, to be said. (Every value as the application reads
// it: tests/kit/settings_readers_test.cpp.)
TEST(SettingsFile, TheCacheSizeIsReadFromTheGeneralSection) {
  halvio::test::TempFolder folder;
  const std::string file = folder.path() + "/halvio.conf";
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file
    std::optional<std::string> value;
    long long megabytes;
    std::optional<std::string> notUnderstood;
  } cases[] = {
      {"no file", nullptr, none, halvio::kDefaultCacheMegabytes, none},
      {"in [General]", "[General]\nsort_files_by_date=true\ncachesize_preference=2048\n", "2048", 2048, none},
      {"before any section", "cachesize_preference = 4096\r\n", "4096", 4096, none},
      {"quoted", "[General]\ncachesize_preference=\"300\"\n", "300", 300, none},
      {"quoted with blanks inside", "[General]\ncachesize_preference=\" 2000 \"\n", " 2000 ", 2000, none},
      {"another section's", "[Other]\ncachesize_preference=2048\n", none, halvio::kDefaultCacheMegabytes,
       none},
      {"a key that only begins alike", "[General]\ncachesize_preference_old=2048\n", none,
       halvio::kDefaultCacheMegabytes, none},
      {"the last of two", "[General]\ncachesize_preference=100\ncachesize_preference=200\n", "200", 200,
       none},
      {"zero", "[General]\ncachesize_preference=0\n", "0", halvio::kDefaultCacheMegabytes, "0"},
      {"negative", "[General]\ncachesize_preference=-5\n", "-5", halvio::kDefaultCacheMegabytes, "-5"},
      {"not a number", "[General]\ncachesize_preference=abc\n", "abc", halvio::kDefaultCacheMegabytes, "abc"},
      {"with a unit", "[General]\ncachesize_preference=450MB\n", "450MB", halvio::kDefaultCacheMegabytes,
       "450MB"},
      {"empty", "[General]\ncachesize_preference=\n", "", halvio::kDefaultCacheMegabytes, ""},
      {"12 digits", "[General]\ncachesize_preference=999999999999\n", "999999999999", 999999999999LL, none},
      {"too long a number", "[General]\ncachesize_preference=99999999999999999999\n", "99999999999999999999",
       halvio::kDefaultCacheMegabytes, "99999999999999999999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(file.c_str());
    if (c.text) std::ofstream(file) << c.text;
    EXPECT_EQ(halvio::readSettingsValue(file, halvio::kCacheSizeSetting), c.value);
    const halvio::CacheSizeSetting size = halvio::cacheSizeSetting(file);
    EXPECT_EQ(size.megabytes, c.megabytes);
    EXPECT_EQ(size.notUnderstood, c.notUnderstood);
    EXPECT_EQ(size.present, c.value.has_value());
  }
}

// What halvio-core's refusal and warning say of where the limit comes from:
// the file's own text when it is no size, never the default in its place.
TEST(SettingsFile, TheCacheSizesOriginQuotesWhatTheFileSays) {
  struct Case {
    std::optional<std::string> text;
    std::string origin;
  } cases[] = {
      {std::string("8"), "cachesize_preference=8 (MB) in F"},
      {std::nullopt, "cachesize_preference is not set in F: 1000 (MB) by default"},
      {std::string("abc"),
       "cachesize_preference is \"abc\" in F, not a whole number of megabytes from 1 to "
       "999999999999: 1000 (MB) is used"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(halvio::cacheSizeOrigin(halvio::cacheSizeFromText(c.text), "F"), c.origin)
        << c.text.value_or("(none)");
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
