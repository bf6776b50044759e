#pragma once

#include <cstdint>
#include <string>

#include "smb/smb_message.h"

namespace com_tobrant {

// NT_CREATE_ANDX (0xA2): opens or creates a file or folder; the reply gives
// its FID and its times.
class SMBNTCreateResponse : public SMBResponse {
 public:
  explicit SMBNTCreateResponse(uint8_t commandCode) : SMBResponse(commandCode) {}
  void print(std::ostream& out) const override { out << "SMBNTCreateResponse"; }

  uint16_t fid = 0;
  uint8_t oplockLevel = 0;
  uint32_t createAction = 0;
  uint64_t creationTime = 0;   // FILETIME; 0 when the server gives none
  uint64_t lastWriteTime = 0;  // FILETIME; 0 when the server gives none
  uint32_t extFileAttributes = 0;
  uint64_t endOfFile = 0;
  bool directory = false;

 protected:
  void readParams(uint8_t count, detail::ByteView words) override;
};

class SMBNTCreateRequest : public SMBRequestImplT<SMBNTCreateResponse> {
 public:
  SMBNTCreateRequest(const std::wstring& name, uint32_t desiredAccess, uint32_t shareAccess,
                     uint32_t createDisposition, uint32_t fileAttributes);
  void print(std::ostream& out) const override;
  // CreateOptions; by default 0, or FILE_DIRECTORY_FILE for a folder.
  void setCreateOptions(uint32_t options) { createOptions_ = options; }

 protected:
  void writeParams(Buffer& buffer) override;
  void writeData(Buffer& buffer) override;

 private:
  std::wstring name_;
  uint32_t desiredAccess_;
  uint32_t shareAccess_;
  uint32_t createDisposition_;
  uint32_t fileAttributes_;
  uint32_t createOptions_;
};

// The values the file operations use.
namespace nt_create {
constexpr uint32_t kGenericRead = 0x80000000;
constexpr uint32_t kGenericWrite = 0x40000000;
constexpr uint32_t kReadData = 0x00000001;
constexpr uint32_t kDeleteAccess = 0x00010000;
constexpr uint32_t kShareRead = 0x00000001;
constexpr uint32_t kShareReadDelete = 0x00000005;
constexpr uint32_t kShareAll = 0x00000007;
constexpr uint32_t kFileOpen = 1;
constexpr uint32_t kFileCreate = 2;
constexpr uint32_t kFileOverwriteIf = 5;
constexpr uint32_t kAttributeDirectory = 0x10;
constexpr uint32_t kDirectoryFile = 0x00000001;
constexpr uint32_t kNonDirectoryFile = 0x00000040;
constexpr uint32_t kDeleteOnClose = 0x00001000;
}  // namespace nt_create

}  // namespace com_tobrant
