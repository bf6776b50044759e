/*
 * Writes the request that joins a share, with an empty password: password_ only decides whether
 * print() shows asterisks.
 */
#include "smb/tree_connect.h"

#include "smb/message_writers.h"
#include "platform/text_conversions.h"

namespace com_tobrant {

SMBTreeConnectRequest::SMBTreeConnectRequest(const std::wstring& path, const std::wstring& password)
    : SMBRequestImplT(command::kTreeConnectAndX), path_(path), password_(password) {}

void SMBTreeConnectRequest::print(std::ostream& out) const {
  // The password is never written out.
  out << "SMBTreeConnectRequest (" << utf32ToUtf8(path_) << " | " << (password_.empty() ? "" : "***") << ")";
}

void SMBTreeConnectRequest::writeParams(Buffer& buffer) {
  appendU8(buffer, 4);
  writeAndXHeader(buffer);
  appendU16(buffer, 0);  // Flags
  appendU16(buffer, 1);  // PasswordLength: the one zero byte below
}

void SMBTreeConnectRequest::writeData(Buffer& buffer) {
  // The wildcard service name, which accepts a share of any type; sizeof includes the closing zero
  // byte.
  static const char kService[] = "?????";
  const std::size_t countPos = beginByteCount(buffer);
  // The empty password also puts the path at an even offset: 32 + 1 + 8 + 2 + 1 = 44.
  appendU8(buffer, 0);
  writeName(buffer, path_, unicode());
  appendBytes(buffer, kService, sizeof kService);
  endByteCount(buffer, countPos);
}

}  // namespace com_tobrant
