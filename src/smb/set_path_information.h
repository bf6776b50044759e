#pragma once

#include <cstdint>
#include <string>

#include "smb/smb_transaction.h"

namespace com_tobrant {

// SMB_SET_FILE_BASIC_INFO (level 0x101): times 0 leave them unchanged.
struct SMBBasicInfo {
  uint64_t creationTime = 0;
  uint64_t lastAccessTime = 0;
  uint64_t lastWriteTime = 0;
  uint64_t changeTime = 0;
  uint32_t extFileAttributes = 0;
};

// SMB_INFO_STANDARD (level 1).
struct SMBStandardInfo {
  uint16_t creationDate = 0, creationTime = 0;
  uint16_t lastAccessDate = 0, lastAccessTime = 0;
  uint16_t lastWriteDate = 0, lastWriteTime = 0;
  uint32_t dataSize = 0;
  uint32_t allocationSize = 0;
  uint16_t attributes = 0;
  uint32_t eaSize = 0;
};

// FILE_RENAME_INFORMATION, sent at the pass-through level (1000 + 10) that a
// server announcing CAP_INFOLEVEL_PASSTHRU takes: ReplaceIfExists, 3 bytes
// of padding, RootDirectory 0, FileNameLength, then the new name without a
// terminator (UTF-16LE on a Unicode connection). The new name is a name in
// the file's own folder, never a path: smbd refuses a name with a separator
// (STATUS_NOT_SUPPORTED).
struct SMBRenameInfo {
  bool replaceIfExists = false;
  std::string newName;  // UTF-8
};

// A TRANS2 SET_*_INFORMATION: the subclass names the target. The record is
// not owned and must outlive send().
class SetInformationTransaction : public SMBTransaction {
 public:
  static constexpr int kStandardInfo = 1;
  static constexpr int kBasicInfo = 0x101;
  static constexpr int kPassThroughRename = 1010;  // SMBRenameInfo

  SetInformationTransaction(int level, const void* info, int subcommand)
      : level_(level), info_(info), subcommand_(subcommand) {}

 protected:
  void prepare() override;
  virtual void writeParameters(Buffer& params) = 0;

  int level_;
  const void* info_;
  int subcommand_;
};

// TRANS2 SET_PATH_INFORMATION (subcommand 6).
class SetPathInformationTransaction : public SetInformationTransaction {
 public:
  SetPathInformationTransaction(const std::string& path, int level, const void* info)
      : SetInformationTransaction(level, info, 6), path_(path) {}

 protected:
  void writeParameters(Buffer& params) override;

 private:
  std::string path_;
};

}  // namespace com_tobrant
