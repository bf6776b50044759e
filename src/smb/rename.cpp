/*
 * Builds the body of an SMB rename request: one word of search attributes, then the old and new
 * names as null-terminated UTF-16 strings, each behind a format byte.
 */
#include "smb/rename.h"

#include "platform/text_conversions.h"

namespace com_tobrant {

SMBRenameRequest::SMBRenameRequest(const std::string& oldName, const std::string& newName)
    : SMBRequestImplT(command::kRename), oldName_(oldName), newName_(newName) {
  flags2 = flags2::kUnicode | flags2::kNtStatus;
}

void SMBRenameRequest::writeParams(Buffer& buffer) {
  appendU8(buffer, 1);
  appendU16(buffer, 0x0002);  // SearchAttributes: hidden
}

void SMBRenameRequest::writeData(Buffer& buffer) {
  const std::size_t countPos = beginByteCount(buffer);
  // The 32-byte header, word count, one word, byte count and this format byte put the old name at
  // offset 38, even without a pad.
  appendU8(buffer, 0x04);
  appendUtf16(buffer, utf8ToUtf16(oldName_));
  appendU16(buffer, 0);
  appendU8(buffer, 0x04);
  appendU8(buffer, 0);  // pad: the new name at an even offset
  appendUtf16(buffer, utf8ToUtf16(newName_));
  appendU16(buffer, 0);
  endByteCount(buffer, countPos);
}

}  // namespace com_tobrant
