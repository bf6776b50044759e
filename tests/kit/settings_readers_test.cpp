// The settings file has two readers: the application reads it with its
// settings store (Qt's QSettings, INI format), halvio-core with its own
// reader (halvio::readSettingsValue), which follows the library's rules.
// What a value is, is what the application reads.
#include <gtest/gtest.h>

#include <QDir>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/services/file_settings_store.h"
#include "kit/qt_test_app.h"
#include "peers/temp_dir.h"
#include "platform/settings_file.h"

namespace {

using halvio::kCacheSizeSetting;

// Each file is written as config/halvio.conf of a data folder of its own and
// read by both programs: the same value (or none), and so the same cache
// size, or the same text not understood (said, and the default used).
TEST(SettingsReaders, BothProgramsReadEveryFileAlike) {
  halvio::test::qtApp();
  halvio::test::TempDir dir;
  const std::optional<std::string> none;
  const std::string key = std::string(kCacheSizeSetting) + "=";
  struct Case {
    std::string what;
    std::string text;
    std::optional<std::string> value;  // as the application reads it
    long long megabytes;               // 0: not understood, the default used
  };
  std::vector<Case> cases = {
      // Values a user may write by hand.
      {"a word", "[General]\n" + key + "abc\n", "abc", 0},
      {"negative", "[General]\n" + key + "-5\n", "-5", 0},
      {"zero", "[General]\n" + key + "0\n", "0", 0},
      {"with a unit", "[General]\n" + key + "450MB\n", "450MB", 0},
      {"20 digits", "[General]\n" + key + "12345678901234567890\n", "12345678901234567890", 0},
      {"quoted, blanks inside", "[General]\n" + key + "\" 2000 \"\n", " 2000 ", 2000},
      {"quoted", "[General]\n" + key + "\"2000\"\n", "2000", 2000},
      // What the format reads otherwise than a line's bytes.
      {"bare, blanks around", "[General]\n" + std::string(kCacheSizeSetting) + " =  2000 \t\n", "2000", 2000},
      {"quoted, tabs around", "[General]\n" + key + "\t\"2000\"\t\n", "2000", 2000},
      {"a comma makes a list", "[General]\n" + key + "1,000\n", "1,000", 0},
      {"a quoted comma", "[General]\n" + key + "\"1,000\"\n", "1,000", 0},
      {"a comment after ';'", "[General]\n" + key + "2000 ; the cache\n", "2000", 2000},
      {"'#' is no comment", "[General]\n" + key + "2000 # the cache\n", "2000 # the cache", 0},
      {"quotes over a line break", "[General]\n" + key + "\"20\n00\"\nx=1\n", "20\n00", 0},
      {"an unclosed quote to the end", "[General]\n" + key + "\"2000\nx=1\n", "2000\nx=1\n", 0},
      {"a backslash joins lines", "[General]\n" + key + "20\\\n00\n", "2000", 2000},
      {"escapes", "[General]\n" + key + "\\x32\\60\\x30\\t\n", "200\t", 200},
      {"a carriage return ends the line", "[General]\n" + key + "2000\r3\n", "2000", 2000},
      {"a doubled '@'", "[General]\n" + key + "@@2000\n", "@2000", 0},
      {"a typed text", "[General]\n" + key + "@String(2000)\n", "2000", 2000},
      {"typed bytes", "[General]\n" + key + "@ByteArray(2000)\n", "2000", 2000},
      {"a geometry is no text", "[General]\n" + key + "@Rect(1 2 3 4)\n", "", 0},
      {"empty", "[General]\n" + key + "\n", "", 0},
      {"bytes that are no UTF-8", "[General]\n" + key + "2000\xff\n", "2000\xEF\xBF\xBD", 0},
      {"UTF-8 cut by a quote", "[General]\n" + key + "\xE2\x82\"\xAC\"\n", "\xE2\x82\xAC", 0},
      {"a byte order mark first", "\xEF\xBB\xBF" + key + "300\n", "300", 300},
      {"[general] in small letters", "[general]\n" + key + "300\n", "300", 300},
      {"another section's", "[Other]\n" + key + "300\n", none, halvio::kDefaultCacheMegabytes},
      {"letter case counts", "[General]\nCACHESIZE_PREFERENCE=300\n", none, halvio::kDefaultCacheMegabytes},
      {"a key written with %XX", "[General]\ncachesize%5Fpreference=300\n", "300", 300},
      {"the last general one",
       "[General]\n" + key + "100\n[Other]\n" + key + "200\n[General]\n" + key + "300\n", "300", 300},
  };
  // The inputs the fuzz target found (a quoted value with a blank, a tab or
  // a carriage return just inside a quote): whatever they read, alike.
  const std::filesystem::path found = std::filesystem::path(HALVIO_FUZZ_CRASHES_DIR) / "settings_file";
  for (const auto& entry : std::filesystem::directory_iterator(found)) {
    std::ifstream in(entry.path(), std::ios::binary);
    cases.push_back({entry.path().filename().string(),
                     std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), none,
                     -1});
  }
  ASSERT_GE(cases.size(), 34u) << "the fuzz target's three inputs";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "/" + std::to_string(++n) + "/config/halvio.conf";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << c.text;
    const std::optional<std::string> byApplication =
        halvio::app::FileSettingsStore(path).value(kCacheSizeSetting);
    const std::optional<std::string> byCore = halvio::readSettingsValue(path, kCacheSizeSetting);
    EXPECT_EQ(byCore, byApplication);
    if (c.megabytes >= 0) {
      EXPECT_EQ(byApplication, c.value);
    }
    // The application takes its value, halvio-core the file, by one rule.
    const halvio::CacheSizeSetting application = halvio::cacheSizeFromText(byApplication);
    const halvio::CacheSizeSetting core = halvio::cacheSizeSetting(path);
    EXPECT_EQ(core.megabytes, application.megabytes);
    EXPECT_EQ(core.notUnderstood, application.notUnderstood);
    if (c.megabytes > 0) {
      EXPECT_EQ(core.megabytes, c.megabytes);
      EXPECT_FALSE(core.notUnderstood.has_value());
    } else {
      EXPECT_EQ(core.megabytes, halvio::kDefaultCacheMegabytes);
      EXPECT_EQ(core.notUnderstood, byApplication) << "said as the file holds it";
    }
  }
}

}  // namespace
