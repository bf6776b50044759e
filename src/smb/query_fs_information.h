#pragma once

#include <cstdint>

#include "smb/smb_transaction.h"

namespace com_tobrant {

struct SMBShareSizeInfo {
  uint64_t totalAllocationUnits = 0;
  uint64_t freeAllocationUnits = 0;
  uint32_t sectorsPerAllocationUnit = 0;
  uint32_t bytesPerSector = 0;
};

enum Query_FS_Information_Level { SMB_QUERY_FS_SIZE_INFO = 0x103 };

// TRANS2 QUERY_FS_INFORMATION (subcommand 3); only the size level is read.
// A reply shorter than its record raises SMBError(-1, "Invalid packet").
class QueryFSInformation : public SMBTransaction {
 public:
  explicit QueryFSInformation(Query_FS_Information_Level level = SMB_QUERY_FS_SIZE_INFO) : infoLevel_(level) {}
  const SMBShareSizeInfo& getSizeInfo() const { return sizeInfo_; }

 protected:
  void prepare() override;
  void finalize() override;

 private:
  Query_FS_Information_Level infoLevel_;
  SMBShareSizeInfo sizeInfo_;
};

}  // namespace com_tobrant
