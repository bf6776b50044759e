/*
 * Queries a share's size: prepare adds the request with its level, and finalize decodes the
 * 24-byte record from data_.
 */
#include "smb/query_fs_information.h"

#include "smb/smb_error.h"

namespace com_tobrant {

void QueryFSInformation::prepare() {
  SMBTransactionRequest& request = addRequest(3);
  appendU16(request.params, static_cast<uint16_t>(infoLevel_));
}

void QueryFSInformation::finalize() {
  // prepare accepts any level, so an unsupported one fails only here.
  if (infoLevel_ != SMB_QUERY_FS_SIZE_INFO) throwSMBError(-1, "Not implemented");
  const detail::ByteView data(data_);
  sizeInfo_.totalAllocationUnits = data.u64(0);
  sizeInfo_.freeAllocationUnits = data.u64(8);
  sizeInfo_.sectorsPerAllocationUnit = data.u32(16);
  sizeInfo_.bytesPerSector = data.u32(20);
}

}  // namespace com_tobrant
