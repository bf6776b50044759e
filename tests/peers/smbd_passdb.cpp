/*
 * Builds the password file smbd reads, so that accounts exist without running a samba tool. Each
 * password goes from UTF-8 through code points to UTF-16LE, is hashed with MD4 and lands as hex in
 * its account's line.
 */
#include "peers/smbd_passdb.h"

#include <openssl/md4.h>
#include <pwd.h>

#include <cstdint>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include "peers/temp_dir.h"

namespace halvio::test {
namespace {

// UTF-8 to code points; overlong forms, surrogates and cut sequences are refused.
std::vector<std::uint32_t> codePoints(const std::string& text) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The number of bytes that follow the lead byte; -1 for a byte that cannot start a sequence.
    int more = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    if (more < 0 || i + static_cast<std::size_t>(more) >= text.size())
      throw std::invalid_argument("a password that is not UTF-8");
    // Keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and the loop makes (3 << 6)
    // | 0x29 = 0xE9.
    std::uint32_t cp = more == 0 ? lead : lead & (0x3F >> more);
    for (int k = 1; k <= more; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) throw std::invalid_argument("a password that is not UTF-8");
      cp = (cp << 6) | (next & 0x3F);
    }
    // The smallest code point for each length; C0 80 decodes to 0, below 0x80, and is refused as
    // overlong.
    static const std::uint32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      throw std::invalid_argument("a password that is not UTF-8");
    out.push_back(cp);
    i += static_cast<std::size_t>(more) + 1;
  }
  return out;
}

std::string utf16le(const std::string& text) {
  std::string out;
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<char>(u & 0xFF));
    out.push_back(static_cast<char>(u >> 8));
  };
  for (std::uint32_t cp : codePoints(text)) {
    if (cp < 0x10000) {
      unit(cp);
    } else {
      // A surrogate pair carries 10 bits in each half: U+1F600 leaves 0xF600, which gives D83D and
      // DE00.
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    }
  }
  return out;
}

}  // namespace

std::string smbdNtHash(const std::string& password) {
  const std::string units = utf16le(password);
  unsigned char digest[MD4_DIGEST_LENGTH];
  MD4(reinterpret_cast<const unsigned char*>(units.data()), units.size(), digest);
  std::ostringstream hex;
  hex << std::uppercase << std::hex << std::setfill('0');
  // setw holds for one output only, so it is repeated; without the cast the byte would print as a
  // character.
  for (unsigned char byte : digest) hex << std::setw(2) << static_cast<int>(byte);
  return hex.str();
}

void writeSmbdPassdb(const std::string& path, const std::vector<SmbdPassdbEntry>& entries) {
  std::ostringstream file;
  const auto changed = static_cast<std::uint32_t>(std::time(nullptr));
  // Each line ends by setting the stream back to decimal, or the next uid would come out in hex,
  // 65534 as FFFE.
  for (const auto& entry : entries) {
    // A colon would shift the fields of the line, and a line break would start another entry.
    if (entry.unixAccount.empty() || entry.unixAccount.find_first_of(":\n\r") != std::string::npos)
      throw std::invalid_argument("bad Unix account name: " + entry.unixAccount);
    passwd pw{};
    passwd* found = nullptr;
    char buffer[4096];
    // An unknown account is no error to getpwnam_r: it returns 0 and leaves found null.
    if (::getpwnam_r(entry.unixAccount.c_str(), &pw, buffer, sizeof buffer, &found) != 0 || !found)
      throw std::runtime_error("no Unix account " + entry.unixAccount);
    // name:uid:LM hash (none):NT hash:[flags]:LCT-<last change, hex>:
    file << entry.unixAccount << ':' << found->pw_uid << ':' << std::string(32, 'X') << ':'
         << smbdNtHash(entry.password) << ":[U          ]:LCT-" << std::uppercase << std::hex << std::setw(8)
         << std::setfill('0') << changed << std::dec << ":\n";
  }
  // Reached only when every entry was accepted, so a bad one leaves the file untouched.
  writeFile(path, file.str(), 0600);
}

}  // namespace halvio::test
