#pragma once

#include <string>
#include <vector>

namespace halvio::test {

// One account of smbd's "smbpasswd" password file.
struct SmbdPassdbEntry {
  std::string unixAccount;  // an existing Unix account (smbd looks it up)
  std::string password;     // UTF-8
};

// The NT hash of a password: MD4 of its UTF-16LE form, as 32 upper-case hex
// digits. Throws std::invalid_argument for text that is not UTF-8.
std::string smbdNtHash(const std::string& password);

// Writes `path` (0600) in the text format of smbd's "passdb backend =
// smbpasswd:PATH": one line per account with its Unix id, no LM hash, the NT
// hash and the flags of an ordinary enabled user. This is what smbpasswd -a
// writes into that file, without starting a samba tool per account. Throws
// std::runtime_error for an account the machine does not have.
void writeSmbdPassdb(const std::string& path, const std::vector<SmbdPassdbEntry>& entries);

}  // namespace halvio::test
