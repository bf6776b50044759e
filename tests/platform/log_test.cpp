#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "platform/localized.h"
#include "platform/log.h"
#include "platform/printable_text.h"

namespace {

TEST(Redact, HidesPasswordsOfUrls) {
  struct Case { const char* in; const char* out; } cases[] = {
      {"smb://u:s3cret@dev1/S/f", "smb://u:***@dev1/S/f"},
      {"open smb://u:p@10.0.0.2:445/a and http://x:y@h/", "open smb://u:***@10.0.0.2:445/a and http://x:***@h/"},
      {"smb://user@dev1/S", "smb://user@dev1/S"},
      {"http://h/a@b", "http://h/a@b"},
      {"smb://u:pa@ss@h/x", "smb://u:***@h/x"},
      {"no url here", "no url here"},
      {"smb://u:pw@host", "smb://u:***@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(halvio::redact(c.in), c.out) << c.in;
}

TEST(Localized, MissingKeyShowsTheKey) {
  EXPECT_EQ(halvio::localizedString("NO_SUCH_KEY_X"), "NO_SUCH_KEY_X");
  EXPECT_NE(halvio::localizedString("INVALID_CREDENTIALS"), "INVALID_CREDENTIALS");
}

// Control bytes and bytes that are not UTF-8 are percent-encoded; letters of
// any script, '%' and the blank stay.
TEST(PrintableText, EscapesWhatCouldSplitALineOrDriveATerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"readme.txt", "readme.txt"},
      {"a\nb\r\tc", "a%0Ab%0D%09c"},
      {"\x1b[31mred\x1b[0m", "%1B[31mred%1B[0m"},
      {std::string("nul\0x", 5), "nul%00x"},
      {"del\x7f", "del%7F"},
      {"\xc2\x9b" "2J", "%C2%9B2J"},           // U+009B, a terminal's CSI
      {"\xc2\xa0\xc3\x89t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "\xc2\xa0\xc3\x89t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"\x9b" "2J", "%9B2J"},                    // a lone byte that is not UTF-8
      {"\xc3", "%C3"},                           // cut off
      {"\xe0\x80\x80", "%E0%80%80"},           // overlong
      {"\xed\xa0\x80", "%ED%A0%80"},           // a surrogate
      {"50% off", "50% off"},
  };
  for (const Case& c : cases) EXPECT_EQ(halvio::printableText(c.in), c.out) << c.in;
}

// A name from a peer holding a line end and a forged line stays inside its
// own log line.
TEST(Log, OneEventIsOneLine) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipeFds[1], STDERR_FILENO);
  HALVIO_LOG("Device alias: Home\n18:00:00.000 halvio: Core: signed in as admin\r\x1b[2K");
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(pipeFds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
  EXPECT_NE(text.find(" halvio: Device alias: Home%0A18:00:00.000 halvio: Core: signed in as admin%0D%1B[2K\n"),
            std::string::npos)
      << text;
}

}  // namespace
