#include "smb/set_path_information.h"

#include "smb/message_writers.h"
#include "platform/text_conversions.h"

namespace com_tobrant {

void SetInformationTransaction::prepare() {
  SMBTransactionRequest& request = addRequest(static_cast<uint16_t>(subcommand_));
  writeParameters(request.params);
  Buffer& d = request.data;
  if (level_ == SetPathInformationTransaction::kBasicInfo && info_) {
    const auto& info = *static_cast<const SMBBasicInfo*>(info_);
    appendU64(d, info.creationTime);
    appendU64(d, info.lastAccessTime);
    appendU64(d, info.lastWriteTime);
    appendU64(d, info.changeTime);
    appendU32(d, info.extFileAttributes);
  } else if (level_ == SetPathInformationTransaction::kStandardInfo && info_) {
    const auto& info = *static_cast<const SMBStandardInfo*>(info_);
    for (uint16_t v : {info.creationDate, info.creationTime, info.lastAccessDate, info.lastAccessTime,
                       info.lastWriteDate, info.lastWriteTime}) {
      appendU16(d, v);
    }
    appendU32(d, info.dataSize);
    appendU32(d, info.allocationSize);
    appendU16(d, info.attributes);
    appendU32(d, info.eaSize);
  }
}

void SetPathInformationTransaction::writeParameters(Buffer& params) {
  appendU16(params, static_cast<uint16_t>(level_));
  appendU32(params, 0);
  writeName(params, utf8ToUtf32(path_), unicode());
}

}  // namespace com_tobrant
