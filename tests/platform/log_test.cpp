#include <gtest/gtest.h>

#include "platform/localized.h"
#include "platform/log.h"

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

}  // namespace
