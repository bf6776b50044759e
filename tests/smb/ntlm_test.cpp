#include "smb/ntlm.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>

#include "platform/text_conversions.h"
#include "smb/unicode_case.h"

namespace sec = com_tobrant::security;
using sec::Bytes;

namespace {

template <class Container>
std::string hex(const Container& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

Bytes unhex(const std::string& text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes utf16(const std::string& ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

uint16_t u16(const Bytes& b, std::size_t pos) { return static_cast<uint16_t>(b.at(pos) | (b.at(pos + 1) << 8)); }
uint32_t u32(const Bytes& b, std::size_t pos) { return u16(b, pos) | (uint32_t(u16(b, pos + 2)) << 16); }
Bytes field(const Bytes& message, std::size_t bufferPos) {
  const std::size_t length = u16(message, bufferPos);
  const std::size_t offset = u32(message, bufferPos + 4);
  return Bytes(message.begin() + offset, message.begin() + offset + length);
}

// The published NTLM test values (MS-NLMP 4.2): user "User", domain "Domain",
// password "Password", server challenge 0123456789abcdef, client challenge
// eight 0xaa, time 0, target information with domain "Domain" and server
// "Server".
const sec::Challenge kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const sec::Challenge kClientChallenge = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
const Bytes kTargetInfo = unhex(
    "02000c0044006f006d00610069006e00"
    "01000c00530065007200760065007200"
    "00000000");

TEST(NtlmVectors, LmAndNtHashesOfPassword) {
  EXPECT_EQ(hex(sec::lmHash("Password")), "e52cac67419a9a224a3b108f3fa6cb6d");
  EXPECT_EQ(hex(sec::ntHash(L"Password")), "a4f49c406510bdcab6824ee7c30fd852");
}

TEST(NtlmVectors, LmAndNtV1ResponsesThroughDesl) {
  EXPECT_EQ(hex(sec::lmResponse("Password", kServerChallenge)), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
  EXPECT_EQ(hex(sec::desl(sec::ntHash(L"Password"), kServerChallenge)),
            "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

TEST(NtlmVectors, Ntlmv2KeyAndResponses) {
  const sec::Hash16 key = sec::ntlmv2Hash(utf16("Domain"), L"User", L"Password");
  EXPECT_EQ(hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
  EXPECT_EQ(hex(sec::lmv2Response(key, kClientChallenge, kServerChallenge)),
            "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  const Bytes nt = sec::ntlmv2Response(utf16("Domain"), L"User", L"Password", kTargetInfo, kServerChallenge,
                                       kClientChallenge, 0);
  EXPECT_EQ(hex(Bytes(nt.begin(), nt.begin() + 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(nt.size(), 16u + 28u + kTargetInfo.size() + 4u);
}

TEST(NtlmVectors, UserIsUpperCasedButDomainIsNot) {
  EXPECT_EQ(sec::ntlmv2Hash(utf16("Domain"), L"user", L"Password"),
            sec::ntlmv2Hash(utf16("Domain"), L"USER", L"Password"));
  EXPECT_NE(sec::ntlmv2Hash(utf16("Domain"), L"User", L"Password"),
            sec::ntlmv2Hash(utf16("DOMAIN"), L"User", L"Password"));
}

// The process locale while a test runs: set, then the one before restored.
class ScopedCtypeLocale {
 public:
  explicit ScopedCtypeLocale(const char* name) : before_(std::setlocale(LC_CTYPE, nullptr)) {
    set_ = std::setlocale(LC_CTYPE, name) != nullptr;
  }
  ~ScopedCtypeLocale() { std::setlocale(LC_CTYPE, before_.c_str()); }
  bool set() const { return set_; }

 private:
  std::string before_;
  bool set_ = false;
};

// The account name is upper-cased the way the server does it, in whatever
// locale the process runs: halvio-core never sets one (the C locale, where
// towupper knows only ASCII), the desktop application takes the user's.
TEST(NtlmVectors, AccountNamesAreUpperCasedTheSameInEveryLocale) {
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C") << "test programs run in the locale halvio-core runs in";
  const struct {
    std::wstring name;
    std::wstring upper;
  } rows[] = {
      {L"j\u00fcrgen", L"J\u00dcRGEN"},
      {L"\u00ffvonne", L"\u0178VONNE"},               // y-diaeresis leaves Latin-1
      {L"\u0438\u0432\u0430\u043d", L"\u0418\u0412\u0410\u041d"},  // Cyrillic
      {L"\u03c3\u03bf\u03c6\u03af\u03b1\u03c2", L"\u03a3\u039f\u03a6\u038a\u0391\u03a3"},  // Greek, final sigma
      {L"\u01c6\u01c5", L"\u01c4\u01c4"},           // dz digraph, also its title case
      {L"\u0131i", L"II"},                         // dotless i; i never becomes U+0130
      {L"\u00b5\uff41", L"\u039c\uff21"},           // micro sign, full-width a
      {L"stra\u00dfe", L"STRA\u00dfE"},               // sharp s has no one-to-one upper case
      {L"\U00010428x", L"\U00010428X"},              // beyond the BMP: left alone
  };
  for (const char* locale : {"C", "C.UTF-8"}) {
    ScopedCtypeLocale scoped(locale);
    if (!scoped.set()) continue;  // C.UTF-8 is not installed everywhere
    for (const auto& row : rows) {
      EXPECT_EQ(com_tobrant::simpleUpperCase(com_tobrant::utf32ToUtf16(row.name)),
                com_tobrant::utf32ToUtf16(row.upper))
          << locale;
      EXPECT_EQ(sec::ntlmv2Hash(utf16("Domain"), row.name, L"Password"),
                sec::ntlmv2Hash(utf16("Domain"), row.upper, L"Password"))
          << locale;
    }
  }
}

TEST(LmHash, UsesAtMostFourteenBytesAndUpperCasesAsciiOnly) {
  EXPECT_EQ(sec::lmHash("abcdefghijklmn"), sec::lmHash("ABCDEFGHIJKLMN"));
  EXPECT_EQ(sec::lmHash("ABCDEFGHIJKLMNOPQ"), sec::lmHash("ABCDEFGHIJKLMN"));
  EXPECT_NE(sec::lmHash("ABCDEFGHIJKLM"), sec::lmHash("ABCDEFGHIJKLMN"));
  EXPECT_NE(sec::lmHash("\xe4"), sec::lmHash("\xc4"));  // no case mapping beyond a-z
  EXPECT_EQ(sec::lmResponse("", kServerChallenge), sec::desl(sec::lmHash(std::string(14, '\0')), kServerChallenge));
}

TEST(NtlmBlob, TimeStampAndLayout) {
  EXPECT_EQ(sec::ntlmTimestamp(0), 116444736000000000ULL);
  EXPECT_EQ(sec::ntlmTimestamp(1), 116444736010000000ULL);
  const Bytes blob = sec::ntlmv2Blob({}, kClientChallenge, sec::ntlmTimestamp(1));
  EXPECT_EQ(hex(blob), std::string("0101000000000000") + "8016d7d5deb19d01" +
                           "aaaaaaaaaaaaaaaa" + "00000000" + "00000000");
  EXPECT_EQ(blob.size(), 32u);
}

TEST(NtlmChallenge, ComesFromTheRandomGenerator) {
  const sec::Challenge a = sec::makeClientChallenge();
  const sec::Challenge b = sec::makeClientChallenge();
  EXPECT_NE(a, b);  // two draws in the same second still differ
}

TEST(NtlmNegotiate, WithDomainAndWorkstationIs44Bytes) {
  Bytes message;
  const std::string domain = "?";
  const std::string workstation = "workstation";
  sec::buildNegotiateMessage(message, &domain, &workstation);
  ASSERT_EQ(message.size(), 44u);
  EXPECT_EQ(std::string(message.begin(), message.begin() + 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(u32(message, 8), 1u);
  EXPECT_EQ(u32(message, 12), 0xA0083207u);
  EXPECT_EQ(u16(message, 16), 1);
  EXPECT_EQ(u32(message, 20), 32u);
  EXPECT_EQ(u16(message, 24), 11);
  EXPECT_EQ(u32(message, 28), 33u);
  EXPECT_EQ(std::string(message.begin() + 32, message.end()), "?workstation");
}

TEST(NtlmNegotiate, WithoutDomainTheWorkstationStartsAt24) {
  Bytes message;
  const std::string workstation = "ws";
  sec::buildNegotiateMessage(message, nullptr, &workstation);
  ASSERT_EQ(message.size(), 26u);
  EXPECT_EQ(u32(message, 12), 0xA0082207u);
  EXPECT_EQ(u32(message, 20), 24u);
}

Bytes challengeBlob(uint32_t flags, const Bytes& targetInfo) {
  Bytes m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0};
  auto put16 = [&](uint16_t v) { m.push_back(v & 0xFF); m.push_back(v >> 8); };
  auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
  put16(0); put16(0); put32(48);  // TargetName: empty
  put32(flags);
  m.insert(m.end(), kServerChallenge.begin(), kServerChallenge.end());
  for (int i = 0; i < 8; ++i) m.push_back(0);
  put16(static_cast<uint16_t>(targetInfo.size())); put16(static_cast<uint16_t>(targetInfo.size())); put32(48);
  m.insert(m.end(), targetInfo.begin(), targetInfo.end());
  return m;
}

TEST(NtlmAuthenticate, CarriesTheLmv2AndNtlmv2ResponsesOfTheVectors) {
  Bytes message;
  const uint64_t time = sec::ntlmTimestamp(1700000000);
  sec::buildAuthenticateMessage(message, challengeBlob(0x00800001 | 0x00080000, kTargetInfo), kClientChallenge,
                                kClientChallenge, "Domain", "workstation", L"User", L"Password", time);
  EXPECT_EQ(u32(message, 8), 3u);
  EXPECT_EQ(u32(message, 60), 0x20080205u);
  EXPECT_EQ(u32(message, 12 + 4), 64u);  // payload starts after the header
  EXPECT_EQ(hex(field(message, 12)), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(field(message, 20), sec::ntlmv2Response(utf16("Domain"), L"User", L"Password", kTargetInfo,
                                                    kServerChallenge, kClientChallenge, time));
  EXPECT_EQ(field(message, 28), utf16("Domain"));
  EXPECT_EQ(field(message, 36), utf16("User"));  // case kept
  EXPECT_EQ(field(message, 44), utf16("workstation"));
  EXPECT_EQ(u16(message, 52), 0);  // no session key
  EXPECT_EQ(u32(message, 56), 0u);
}

TEST(NtlmAuthenticate, WithoutUnicodeOrTargetInfoUsesUtf8AndA48ByteNtResponse) {
  Bytes message;
  sec::buildAuthenticateMessage(message, challengeBlob(0x00000002, kTargetInfo), kClientChallenge,
                                kClientChallenge, "D\xc3\xa9", "ws", L"User", L"Password");
  EXPECT_EQ(field(message, 20).size(), 48u);
  EXPECT_EQ(field(message, 28), (Bytes{'D', 0xc3, 0xa9}));
  EXPECT_EQ(field(message, 36), (Bytes{'U', 's', 'e', 'r'}));
  EXPECT_EQ(field(message, 44), (Bytes{'w', 's'}));
}

struct BadBlob {
  const char* name;
  Bytes blob;
  const char* error;
};

void PrintTo(const BadBlob& c, std::ostream* out) { *out << c.name; }

class NtlmBadChallenge : public ::testing::TestWithParam<BadBlob> {};

TEST_P(NtlmBadChallenge, IsRefusedWithoutReadingPastTheEnd) {
  Bytes message;
  try {
    sec::buildAuthenticateMessage(message, GetParam().blob, kClientChallenge, kClientChallenge, "?", "ws", L"u",
                                  L"p");
    FAIL() << "accepted";
  } catch (const sec::security_exception& e) {
    EXPECT_STREQ(e.what(), GetParam().error);
  }
}

Bytes withTargetInfoBuffer(uint16_t length, uint32_t offset) {
  Bytes blob = challengeBlob(0x00800001, kTargetInfo);
  blob[40] = length & 0xFF; blob[41] = length >> 8;
  blob[44] = offset & 0xFF; blob[45] = (offset >> 8) & 0xFF; blob[46] = (offset >> 16) & 0xFF; blob[47] = offset >> 24;
  return blob;
}

Bytes negotiateType() {
  Bytes blob = challengeBlob(0, {});
  blob[8] = 1;
  return blob;
}

INSTANTIATE_TEST_SUITE_P(
    Blobs, NtlmBadChallenge,
    ::testing::Values(BadBlob{"NotNtlmssp", Bytes{'S', 'P', 'N', 'E', 'G', 'O', 0, 0, 0, 0, 0, 0}, "Unsupported SSP"},
                      BadBlob{"Empty", Bytes{}, "Unsupported SSP"},
                      BadBlob{"MessageType1", negotiateType(), "Invalid message"},
                      BadBlob{"ShortChallenge", Bytes{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0, 0},
                              "Invalid message"},
                      BadBlob{"TargetInfoPastEnd", withTargetInfoBuffer(200, 48), "Invalid message"},
                      BadBlob{"TargetInfoOffsetHuge", withTargetInfoBuffer(4, 0xFFFFFFF0u), "Invalid message"}),
    [](const ::testing::TestParamInfo<BadBlob>& p) { return std::string(p.param.name); });

TEST(NtlmBadChallenge, EveryTruncationOfAValidChallengeIsRefused) {
  const Bytes whole = challengeBlob(0x00800001, kTargetInfo);
  for (std::size_t n = 0; n < whole.size(); ++n) {
    Bytes message;
    EXPECT_THROW(sec::buildAuthenticateMessage(message, Bytes(whole.begin(), whole.begin() + n), kClientChallenge,
                                               kClientChallenge, "?", "ws", L"u", L"p"),
                 sec::security_exception)
        << n;
  }
}

}  // namespace
