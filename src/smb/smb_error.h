#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace com_tobrant {

// The SMB client's error for failed replies and protocol faults. code() is the
// reply's 32-bit NT status zero-extended (compare it with unsigned constants
// such as 0xC000006D), or -1 for a fault the client detected itself. Failures of
// the socket are the socket library's system errors instead; NTLM failures are
// security::security_exception.
class SMBError : public std::runtime_error {
 public:
  explicit SMBError(int64_t code, const char* text = nullptr);
  SMBError(int64_t code, const std::string& text);

  int64_t code() const noexcept { return code_; }

  // The given text when there is one, else the status table's text for code,
  // else "Unknown error code: " and the code in lower-case hex.
  static std::string messageFor(int64_t code, const char* text = nullptr);

 private:
  int64_t code_;
};

[[noreturn]] void throwSMBError(int64_t code, const char* text = nullptr);

// Whether the error says that the file, or its folder, is not there.
bool isNotFound(const SMBError& e);
// Whether it says that the name is taken (in any letter case, as the server
// matches names).
bool isNameTaken(const SMBError& e);

// Whether it says that the device does not replace a file in one step
// (SMBFile::renameReplacing): it did not announce the pass-through levels,
// or refused that level or its record. Nothing was renamed.
bool refusesOneStepReplace(const SMBError& e);

// SMBError(-1, "Invalid packet"): a received message that is short, lying about
// its lengths or not SMB at all.
[[noreturn]] void throwInvalidPacket();

// An oplock break (LOCKING_ANDX) sent by the server while a reply is awaited.
// Only travels from the header reader to the receive loop, which skips it.
class SMBComLockingCommand : public std::runtime_error {
 public:
  SMBComLockingCommand() : std::runtime_error("SMBComLocking from server") {}
};

}  // namespace com_tobrant
