#include "smb/close.h"

namespace com_tobrant {

void SMBCloseRequest::writeParams(Buffer& buffer) {
  appendU8(buffer, 3);
  appendU16(buffer, fid_);
  appendU32(buffer, 0);  // LastTimeModified: left to the server
}

void SMBCloseRequest::writeData(Buffer& buffer) { appendU16(buffer, 0); }

}  // namespace com_tobrant
