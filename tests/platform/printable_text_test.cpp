#include "platform/printable_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/decoded_name.h"
#include "support/odd_names.h"

using halvio::test::decodedName;

namespace {

// What a name from a device or the service becomes on a line: shown (the
// application, the log) and printed one to one (halvio-core).
TEST(PrintableName, EachNameOnOneLineAndOneToOne) {
  const std::string longName = std::string(300, 'a') + "\n" + std::string(300, '\xc3') + ".txt";
  std::string longShown = std::string(300, 'a') + "%0A";
  for (int i = 0; i < 300; ++i) longShown += "%C3";
  longShown += ".txt";
  struct Case {
    std::string in, shown, printed;
  } cases[] = {
      {"readme.txt", "readme.txt", "readme.txt"},
      {"lf\n01:27:59.000 halvio: FORGED.txt", "lf%0A01:27:59.000 halvio: FORGED.txt",
       "lf%0A01:27:59.000 halvio: FORGED.txt"},
      {"cr\rFAKE.txt", "cr%0DFAKE.txt", "cr%0DFAKE.txt"},
      {"cr%0DFAKE.txt", "cr%0DFAKE.txt", "cr%250DFAKE.txt"},  // not the name above
      {"50% off", "50% off", "50%25 off"},
      {"esc\x1b[2Jx", "esc%1B[2Jx", "esc%1B[2Jx"},
      {std::string("nul\0tab\t", 8), "nul%00tab%09", "nul%00tab%09"},
      {"del\x7f", "del%7F", "del%7F"},
      {"nel\xc2\x85"
       "csi\xc2\x9b",
       "nel%C2%85csi%C2%9B", "nel%C2%85csi%C2%9B"},
      {"nbsp\xc2\xa0", "nbsp%C2%A0", "nbsp%C2%A0"},  // a space character at the end
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a%E2%80%A8b%E2%80%A9", "a%E2%80%A8b%E2%80%A9"},
      {"\xc3\x89t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7", "\xc3\x89t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7",
       "\xc3\x89t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xb7"},
      {"latin1 \xe9t\xe9", "latin1 %E9t%E9", "latin1 %E9t%E9"},
      {"cut \xe2\x82", "cut %E2%82", "cut %E2%82"},
      {"overlong \xc0\xaf", "overlong %C0%AF", "overlong %C0%AF"},
      {longName, longShown, longShown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(halvio::printableText(c.in), c.shown) << c.in;
    const std::string printed = halvio::printableName(c.in);
    EXPECT_EQ(printed, c.printed) << c.in;
    EXPECT_EQ(printed.find_first_of(std::string("\n\r\x1b\0", 4)), std::string::npos) << c.in;
    EXPECT_EQ(decodedName(printed), c.in);
  }
}

// The names that hide, turn or pass for others print as the table of both
// programs says, each otherwise than every other.
TEST(PrintableName, InvisibleDirectionAndSpaceCharactersAreEscaped) {
  std::vector<std::string> seen;
  for (const auto& odd : halvio::test::oddNames()) {
    const std::string printed = halvio::printableName(odd.name);
    EXPECT_EQ(printed, odd.printed) << odd.printed;
    EXPECT_EQ(decodedName(printed), odd.name) << odd.printed;
    EXPECT_EQ(std::count(seen.begin(), seen.end(), printed), 0) << odd.printed;
    seen.push_back(printed);
  }
  // Every format character of the table, alone and in a word.
  const char* const invisible[] = {"\xE2\x80\xAA", "\xE2\x80\xAB", "\xE2\x80\xAC", "\xE2\x80\xAD", "\xE2\x80\xAE",
                                   "\xE2\x81\xA6", "\xE2\x81\xA7", "\xE2\x81\xA8", "\xE2\x81\xA9", "\xE2\x80\x8E",
                                   "\xE2\x80\x8F", "\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D", "\xE2\x81\xA0",
                                   "\xEF\xBB\xBF", "\xD8\x9C", "\xE1\x85\x9F", "\xF3\xA0\x80\x81"};
  for (const char* character : invisible) {
    const std::string word = std::string("a") + character + "b";
    EXPECT_EQ(decodedName(halvio::printableText(word)), word);
    EXPECT_EQ(halvio::printableText(word).find(character), std::string::npos) << halvio::printableText(word);
  }
}

}  // namespace

namespace {

// A local path is printed as it is, and in bash's $'...' only where it holds
// a byte a terminal would take as a control, a separator or a byte that is
// not UTF-8 (as ls quotes such names); never with '%' escapes.
TEST(PrintablePath, AsItIsOrQuotedAsAShellTakesItBack) {
  struct Case {
    std::string in, printed;
  } cases[] = {
      {"/tmp/data/documents/Cache/a.bin", "/tmp/data/documents/Cache/a.bin"},
      {"/tmp/50% off/100%.txt", "/tmp/50% off/100%.txt"},
      {"/tmp/my song \xc3\xa9 #1 +.wav", "/tmp/my song \xc3\xa9 #1 +.wav"},
      {"/tmp/it's \"x\" $HOME \\ `y`", "/tmp/it's \"x\" $HOME \\ `y`"},
      {"/tmp/a\nb", "$'/tmp/a\\nb'"},
      {"/tmp/t\tr\r", "$'/tmp/t\\tr\\r'"},
      {"/tmp/red\x1b[31m.txt", "$'/tmp/red\\033[31m.txt'"},
      {"/tmp/it's\x7f\\", "$'/tmp/it\\'s\\177\\\\'"},
      {"/tmp/latin1 \xe9t\xe9", "$'/tmp/latin1 \\351t\\351'"},
      {"/tmp/csi\xc2\x9b \xe2\x80\xa8", "$'/tmp/csi\\302\\233 \\342\\200\\250'"},
      {"/tmp/\xc3\xa9\n", "$'/tmp/\xc3\xa9\\n'"},
      {"$'x'", "$'$\\'x\\''"},
  };
  for (const Case& c : cases) EXPECT_EQ(halvio::printablePath(c.in), c.printed) << c.in;
}

// An address is percent-encoded already: it is printed as it is, '%' and all;
// a byte no URL holds raw would be written %XX, the same address.
TEST(PrintableAddress, TheAddressAsAPlayerOpensIt) {
  struct Case {
    std::string in, printed;
  } cases[] = {
      {"http://127.0.0.1:8787/t/1/my%20song%20%C3%A9.wav", "http://127.0.0.1:8787/t/1/my%20song%20%C3%A9.wav"},
      {"http://127.0.0.1:8787/t/2/100%25.txt", "http://127.0.0.1:8787/t/2/100%25.txt"},
      {"https://[::1]:8443/base?a=b#c", "https://[::1]:8443/base?a=b#c"},
      {"http://h/a b\n\x7f\xc3\xa9", "http://h/a%20b%0A%7F%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(halvio::printableAddress(c.in), c.printed) << c.in;
}

}  // namespace
