/*
 * Fills the parameter and data blocks of a TRANS2 request that sets a file's information.
 * prepare() adds the request, has the subclass write the parameters that name the target, then
 * writes the record chosen by the level, field by field, so that struct padding never reaches the
 * wire.
 */
#include "smb/set_path_information.h"

#include "smb/message_writers.h"
#include "platform/text_conversions.h"

namespace com_tobrant {
namespace {

void writeRenameInfo(Buffer& d, const SMBRenameInfo& info, bool unicode) {
  appendU8(d, info.replaceIfExists ? 1 : 0);
  appendU8(d, 0);
  appendU16(d, 0);
  appendU32(d, 0);  // RootDirectory: the name is in the file's own folder
  // Encoded first because the length before it counts bytes, not characters: "a.txt" gives 10 in
  // Unicode and 5 otherwise.
  Buffer name;
  if (unicode) {
    appendUtf16(name, utf8ToUtf16(info.newName));
  } else {
    appendBytes(name, info.newName.data(), info.newName.size());
  }
  appendU32(d, static_cast<uint32_t>(name.size()));
  appendBytes(d, name.data(), name.size());
}

}  // namespace

void SetInformationTransaction::prepare() {
  SMBTransactionRequest& request = addRequest(static_cast<uint16_t>(subcommand_));
  writeParameters(request.params);
  Buffer& d = request.data;
  // The level alone tells what the untyped pointer refers to, so the caller must pass the matching
  // struct. A null record or another level leaves the data block empty.
  if (level_ == kBasicInfo && info_) {
    const auto& info = *static_cast<const SMBBasicInfo*>(info_);
    appendU64(d, info.creationTime);
    appendU64(d, info.lastAccessTime);
    appendU64(d, info.lastWriteTime);
    appendU64(d, info.changeTime);
    appendU32(d, info.extFileAttributes);
  } else if (level_ == kStandardInfo && info_) {
    const auto& info = *static_cast<const SMBStandardInfo*>(info_);
    for (uint16_t v : {info.creationDate, info.creationTime, info.lastAccessDate, info.lastAccessTime,
                       info.lastWriteDate, info.lastWriteTime}) {
      appendU16(d, v);
    }
    appendU32(d, info.dataSize);
    appendU32(d, info.allocationSize);
    appendU16(d, info.attributes);
    appendU32(d, info.eaSize);
  } else if (level_ == kPassThroughRename && info_) {
    writeRenameInfo(d, *static_cast<const SMBRenameInfo*>(info_), unicode());
  }
}

void SetPathInformationTransaction::writeParameters(Buffer& params) {
  appendU16(params, static_cast<uint16_t>(level_));
  // Four reserved bytes stand between the level and the path.
  appendU32(params, 0);
  writeName(params, utf8ToUtf32(path_), unicode());
}

}  // namespace com_tobrant
