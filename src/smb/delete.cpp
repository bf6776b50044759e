/*
 * Writes the bodies of the two delete requests, which differ in their parameter words and share
 * the form of the name block.
 */
#include "smb/delete.h"

#include "smb/message_writers.h"

namespace com_tobrant {
namespace {

constexpr uint8_t kBufferFormatAscii = 0x04;

// Counted from the 32-byte SMB header, the name starts at 32+1+2+2+1 = 38 for a file and 32+1+2+1
// = 36 for a folder.
void writeBufferName(Buffer& buffer, const std::wstring& name, bool unicode) {
  const std::size_t countPos = beginByteCount(buffer);
  appendU8(buffer, kBufferFormatAscii);
  writeName(buffer, name, unicode);  // in Unicode already at an even offset
  endByteCount(buffer, countPos);
}

}  // namespace

void SMBDeleteRequest::writeParams(Buffer& buffer) {
  appendU8(buffer, 1);
  appendU16(buffer, 0x0027);  // SearchAttributes: read-only, hidden, system, archive
}

void SMBDeleteRequest::writeData(Buffer& buffer) { writeBufferName(buffer, name_, unicode()); }

void SMBDeleteDirectoryRequest::writeParams(Buffer& buffer) { appendU8(buffer, 0); }

void SMBDeleteDirectoryRequest::writeData(Buffer& buffer) { writeBufferName(buffer, name_, unicode()); }

}  // namespace com_tobrant
