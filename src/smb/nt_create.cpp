/*
 * Encodes an NT_CREATE_ANDX request and decodes its reply. The constructor fixes the create
 * parameters, writeParams lays them out as the parameter words and writeData appends the name;
 * readParams later picks the reply's fields from fixed byte offsets. The name's size in the words
 * and its bytes in the data must come from the same unicode() setting.
 */
#include "smb/nt_create.h"

#include "smb/message_writers.h"
#include "platform/text_conversions.h"

namespace com_tobrant {

SMBNTCreateRequest::SMBNTCreateRequest(const std::wstring& name, uint32_t desiredAccess, uint32_t shareAccess,
                                       uint32_t createDisposition, uint32_t fileAttributes)
    : SMBRequestImplT(command::kNtCreateAndX),
      name_(name),
      desiredAccess_(desiredAccess),
      shareAccess_(shareAccess),
      createDisposition_(createDisposition),
      fileAttributes_(fileAttributes),
      createOptions_((fileAttributes & nt_create::kAttributeDirectory) ? nt_create::kDirectoryFile : 0) {}

void SMBNTCreateRequest::print(std::ostream& out) const {
  out << "SMBNTCreateRequest: (" << utf32ToUtf8(name_) << ")";
}

void SMBNTCreateRequest::writeParams(Buffer& buffer) {
  // 24 words are 48 bytes: the 4-byte AndX header and the 44 bytes appended below. Adding or
  // resizing a field must change this count.
  appendU8(buffer, 24);
  writeAndXHeader(buffer);
  appendU8(buffer, 0);  // Reserved
  appendU16(buffer, static_cast<uint16_t>(encodedNameSize(name_, unicode())));
  appendU32(buffer, 0);  // Flags
  appendU32(buffer, 0);  // RootDirectoryFID
  appendU32(buffer, desiredAccess_);
  appendU64(buffer, 0);  // AllocationSize
  appendU32(buffer, fileAttributes_);
  appendU32(buffer, shareAccess_);
  appendU32(buffer, createDisposition_);
  appendU32(buffer, createOptions_);
  appendU32(buffer, 0);  // ImpersonationLevel
  appendU8(buffer, 0);   // SecurityFlags
}

void SMBNTCreateRequest::writeData(Buffer& buffer) {
  const std::size_t countPos = beginByteCount(buffer);
  // The byte is left out of the name size written in writeParams, which covers the name alone.
  if (unicode()) appendU8(buffer, 0);  // puts the name at an even offset
  writeName(buffer, name_, unicode());
  endByteCount(buffer, countPos);
}

void SMBNTCreateResponse::readParams(uint8_t count, detail::ByteView words) {
  (void)count;
  // The fields are packed without alignment, so fid sits at the odd offset 5, and offsets count
  // from the AndX header.
  oplockLevel = words.u8(4);
  fid = words.u16(5);
  createAction = words.u32(7);
  // The four times (8 bytes each): creation, last access, last write,
  // change. Then ExtFileAttributes, AllocationSize, EndOfFile, ResourceType,
  // NMPipeStatus, Directory.
  creationTime = words.u64(11);
  lastWriteTime = words.u64(27);
  extFileAttributes = words.u32(43);
  endOfFile = words.u64(55);
  directory = words.u8(67) != 0;
}

}  // namespace com_tobrant
