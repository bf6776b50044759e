#include "smb/smb_error.h"

#include <cstdio>

#include "smb/smb_status.h"

namespace com_tobrant {
namespace {

const char* tableText(int64_t code) {
  struct Entry {
    uint32_t code;
    const char* text;
  };
  static const Entry kTable[] = {
      {status::kBadUid, "Bad User Id"},
      {status::kDosUnknownLevel, "Unknown information level"},
      {status::kDosBadFunction, "Function not supported"},
      {status::kNotImplemented, "Not implemented"},
      {status::kInvalidInfoClass, "Invalid information class"},
      {status::kInvalidHandle, "Invalid FID"},
      {status::kInvalidParameter, "Invalid parameter"},
      {status::kNoSuchFile, "No such file"},
      {status::kMoreProcessingRequired, "More processing required"},
      {status::kAccessDenied, "Access denied"},
      {status::kObjectNameInvalid, "The object name is invalid for the target file system."},
      {status::kObjectNameNotFound, "The object name is not found"},
      {status::kObjectNameCollision, "The object name already exists"},
      {status::kObjectPathNotFound, "Object path not found"},
      {status::kSharingViolation, "Sharing violation"},
      {status::kLockConflict,
       "A lock request specified an invalid locking mode, or conflicted with an existing file lock."},
      {status::kLogonFailure, "Logon failure"},
      {status::kAccountDisabled, "Account disabled"},
      {status::kDiskFull, "An operation failed because the disk was full."},
      {status::kNotSupported, "Not supported"},
      {status::kNetworkBusy, "Network busy"},
      {status::kInvalidTid, "The TID specified in the command was invalid"},
      {status::kBadNetworkName, "Bad network name"},
      {status::kInvalidLevel, "Invalid information level"},
      {status::kNotFound, "The object was not found"},
  };
  for (const Entry& e : kTable) {
    if (static_cast<int64_t>(e.code) == code) return e.text;
  }
  return nullptr;
}

}  // namespace

SMBError::SMBError(int64_t code, const char* text) : std::runtime_error(messageFor(code, text)), code_(code) {}

SMBError::SMBError(int64_t code, const std::string& text) : SMBError(code, text.c_str()) {}

std::string SMBError::messageFor(int64_t code, const char* text) {
  if (text) return text;
  if (const char* known = tableText(code)) return known;
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(code));
  return std::string("Unknown error code: ") + hex;
}

void throwSMBError(int64_t code, const char* text) { throw SMBError(code, text); }

void throwInvalidPacket() { throw SMBError(-1, "Invalid packet"); }

bool isNotFound(const SMBError& e) {
  const int64_t code = e.code();
  return code == status::kNoSuchFile || code == status::kObjectNameNotFound || code == status::kObjectPathNotFound;
}

bool isNameTaken(const SMBError& e) { return e.code() == status::kObjectNameCollision; }

bool refusesOneStepReplace(const SMBError& e) {
  switch (e.code()) {
    case status::kNotSupported:
    case status::kNotImplemented:
    case status::kInvalidInfoClass:
    case status::kInvalidLevel:
    case status::kInvalidParameter:
    case status::kDosUnknownLevel:
    case status::kDosBadFunction:
      return true;
    default:
      return false;
  }
}

}  // namespace com_tobrant
