#include "smb/srvsvc.h"

#include <stdexcept>

#include "smb/dcerpc_fragments.h"
#include "smb/smb_file_info.h"
#include "platform/text_conversions.h"

namespace com_tobrant {
namespace {

std::vector<uint8_t> makeBind() {
  std::vector<uint8_t> m = {0x05, 0x00, 0x0b, 0x03, 0x10, 0x00, 0x00, 0x00};
  appendU16(m, 72);
  appendU16(m, 0);
  appendU32(m, 1);       // call id
  appendU16(m, 4280);    // max transmit fragment
  appendU16(m, 4280);    // max receive fragment
  appendU32(m, 0);       // association group
  appendU8(m, 1);        // one context element
  appendBytes(m, "\0\0\0", 3);
  appendU16(m, 0);       // context id
  appendU8(m, 1);        // one transfer syntax
  appendU8(m, 0);
  const uint8_t srvsvc[16] = {0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01,
                              0x12, 0x78, 0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88};
  appendBytes(m, srvsvc, sizeof srvsvc);
  appendU16(m, 3);
  appendU16(m, 0);
  const uint8_t ndr[16] = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                           0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};
  appendBytes(m, ndr, sizeof ndr);
  appendU32(m, 2);
  return m;
}

std::vector<uint8_t> makeNetShareEnumAll() {
  std::vector<uint8_t> m = {0x05, 0x00, 0x00, 0x03, 0x10, 0x00, 0x00, 0x00};
  appendU16(m, 104);
  appendU16(m, 0);
  appendU32(m, 2);    // call id
  appendU32(m, 88);   // allocation hint
  appendU16(m, 0);    // context id
  appendU16(m, 15);   // NetShareEnumAll
  // The server name: the same fixed text for every server (its counts need
  // exactly fourteen address characters).
  const std::string server = "\\\\192.168.100.10";
  appendU32(m, 0x5F00FA88);
  appendU32(m, 17);
  appendU32(m, 0);
  appendU32(m, 17);
  for (char c : server) appendU16(m, static_cast<uint8_t>(c));
  appendU16(m, 0);
  appendU16(m, 0);           // alignment
  appendU32(m, 1);           // level
  appendU32(m, 1);           // union switch
  appendU32(m, 0x39402772);  // container referent
  appendU32(m, 0);           // entry count
  appendU32(m, 0);           // null array
  appendU32(m, 0xFFFFFFFF);  // preferred maximum length
  appendU32(m, 0);           // null resume handle
  return m;
}

}  // namespace

const std::vector<uint8_t>& SrvSvc::bindMessage() {
  static const std::vector<uint8_t> message = makeBind();
  return message;
}

const std::vector<uint8_t>& SrvSvc::netShareEnumAllMessage() {
  static const std::vector<uint8_t> message = makeNetShareEnumAll();
  return message;
}

SrvSvc::SrvSvc(const std::string& host, const char* user, const char* password) : host_(host) {
  if (user) user_ = user;
  if (password) password_ = password;
}

void SrvSvc::enumerateShares(std::vector<SMBShare>& shares) {
  NamedPipe pipe(host_, "srvsvc");
  if (!user_.empty()) pipe.connection(false)->setUser(utf8ToUtf32(user_).c_str());
  if (!password_.empty()) pipe.connection(false)->setPassword(utf8ToUtf32(password_).c_str());
  netShareEnumAll(pipe, shares);
  sortSharesByName(shares);
}

void SrvSvc::bind(NamedPipe& pipe) {
  pipe.open(true);
  std::vector<uint8_t> ack;
  pipe.transact(bindMessage(), ack);
}

void SrvSvc::netShareEnumAll(NamedPipe& pipe, std::vector<SMBShare>& shares) {
  shares.clear();
  bind(pipe);
  // A reply longer than one fragment (4280 bytes: many shares, long names or
  // remarks) comes in several; the transaction brings the first, reads of
  // the pipe the rest.
  std::vector<uint8_t> piece;
  pipe.transact(netShareEnumAllMessage(), piece);
  DceRpcResponseReader reply;
  while (!reply.add(piece)) {
    piece.clear();
    pipe.readMore(piece);
  }
  shares = parseNetShareEnumAllStub(reply.stub());
  for (SMBShare& share : shares) share.setHost(pipe.host());
}

std::string SrvSvc::readString(detail::ByteView stub, std::size_t& pos) {
  pos += 12;  // maximum count, offset, actual count
  std::u16string units;
  for (;;) {
    const uint16_t unit = stub.u16(pos);
    pos += 2;
    if (unit == 0) break;
    units.push_back(static_cast<char16_t>(unit));
  }
  if (units.size() % 2 == 0) pos += 2;  // the next field starts on a 4-byte boundary
  return utf16ToUtf8(units);
}

std::vector<SMBShare> SrvSvc::parseNetShareEnumAllReply(const std::vector<uint8_t>& reply) {
  DceRpcResponseReader reader;
  if (!reader.add(reply)) throw std::runtime_error("DCE/RPC reply ends before its last fragment");
  return parseNetShareEnumAllStub(reader.stub());
}

std::vector<SMBShare> SrvSvc::parseNetShareEnumAllStub(const std::vector<uint8_t>& stubBytes) {
  const detail::ByteView stub(stubBytes);
  if (stub.u32(0) != 1 || stub.u32(4) != 1) throw std::runtime_error("Unexpected share information level");
  const uint32_t count = stub.u32(12);
  // Each entry needs 12 bytes here: a count beyond the stub is a lie.
  if (!stub.contains(24, std::size_t(count) * 12)) throw std::runtime_error("Share count beyond the reply");
  struct Entry {
    uint32_t nameReferent, type, remarkReferent;
  };
  std::vector<Entry> entries;
  for (uint32_t i = 0; i < count; ++i) {
    const std::size_t at = 24 + std::size_t(i) * 12;
    entries.push_back({stub.u32(at), stub.u32(at + 4), stub.u32(at + 8)});
  }
  std::size_t pos = 24 + std::size_t(count) * 12;
  std::vector<SMBShare> shares;
  for (const Entry& entry : entries) {
    const std::string name = entry.nameReferent ? readString(stub, pos) : std::string();
    const std::string remark = entry.remarkReferent ? readString(stub, pos) : std::string();
    if (!isAcceptableEntryName(name)) continue;  // never a path component from a peer
    shares.emplace_back(name.c_str(), static_cast<int>(entry.type & 0x0F), remark.c_str());
  }
  return shares;
}

}  // namespace com_tobrant
