/*
 * Builds a message with no words and no data bytes: the header alone names the tree to leave.
 */
#include "smb/tree_disconnect.h"

namespace com_tobrant {

SMBTreeDisconnectRequest::SMBTreeDisconnectRequest() : SMBRequestImplT(command::kTreeDisconnect) {
  flags2 = flags2::kNtStatus;
}

void SMBTreeDisconnectRequest::writeParams(Buffer& buffer) { appendU8(buffer, 0); }

void SMBTreeDisconnectRequest::writeData(Buffer& buffer) { appendU16(buffer, 0); }

}  // namespace com_tobrant
