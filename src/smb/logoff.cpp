/*
 * Writes a logoff's body: two parameter words, filled by the empty AndX block, then a zero byte
 * count.
 */
#include "smb/logoff.h"

#include "smb/message_writers.h"

namespace com_tobrant {

SMBLogoffRequest::SMBLogoffRequest() : SMBRequestImplT(command::kLogoffAndX) { flags2 = flags2::kNtStatus; }

void SMBLogoffRequest::writeParams(Buffer& buffer) {
  appendU8(buffer, 2);
  writeAndXHeader(buffer);
}

void SMBLogoffRequest::writeData(Buffer& buffer) { appendU16(buffer, 0); }

}  // namespace com_tobrant
