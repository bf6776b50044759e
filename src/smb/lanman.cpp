#include "smb/lanman.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/url.h"
#include "smb/connection_factory.h"
#include "smb/smb_connection.h"
#include "smb/smb_error.h"
#include "smb/smb_file_info.h"

namespace com_tobrant {

namespace {

// A remark is a short comment. Records may all point at one long text, which
// would be copied (and widened) once per record: a longer remark is cut, and
// the names and remarks of one listing together are bounded.
constexpr std::size_t kMaxRemarkBytes = 256;
constexpr std::size_t kMaxListingBytes = 256 * 1024;

// The zero-terminated remark at offset, cut to kMaxRemarkBytes without
// splitting a UTF-8 character. The terminator must lie inside the data.
std::string remarkAt(const detail::ByteView& data, std::size_t offset) {
  if (offset >= data.size()) throwInvalidPacket();
  const auto* start = data.data() + offset;
  const auto* end = static_cast<const uint8_t*>(std::memchr(start, 0, data.size() - offset));
  if (!end) throwInvalidPacket();  // a remark must end inside the data
  const std::size_t length = static_cast<std::size_t>(end - start);
  std::string remark(reinterpret_cast<const char*>(start), std::min(length, kMaxRemarkBytes + 1));
  if (remark.size() > kMaxRemarkBytes) {
    // The first byte left out continues a character: leave out its start too.
    std::size_t cut = kMaxRemarkBytes;
    while (cut > 0 && (static_cast<uint8_t>(remark[cut]) & 0xC0) == 0x80) --cut;
    remark.resize(cut);
  }
  return remark;
}

}  // namespace

ShareEnumTransaction::ShareEnumTransaction() { name_ = "\\PIPE\\LANMAN"; }

void ShareEnumTransaction::prepare() {
  SMBTransactionRequest& request = addRequest(0);
  Buffer& p = request.params;
  appendU16(p, 0);  // NetShareEnum
  appendBytes(p, "WrLeh", 6);
  appendBytes(p, "B13BWz", 7);
  appendU16(p, 1);  // information level
  appendU16(p, request.maxDataCount);
}

void ShareEnumTransaction::finalize() {
  const detail::ByteView params(params_);
  const detail::ByteView data(data_);
  status_ = params.u16(0);
  const uint16_t converter = params.u16(2);
  const uint16_t returned = params.u16(4);
  // Room for the records this reply returns, as far as its data can hold
  // them: the total the server announces counts shares this reply may not
  // carry.
  shares_.reserve(std::min<std::size_t>(returned, data.size() / 20));
  std::size_t built = 0;
  for (std::size_t i = 0; i < returned; ++i) {
    const detail::ByteView record = data.sub(i * 20, 20);
    const std::vector<uint8_t> nameField = record.bytes(0, 13);
    std::size_t nameLength = 0;
    while (nameLength < nameField.size() && nameField[nameLength] != 0) ++nameLength;
    if (nameLength == nameField.size()) throwInvalidPacket();
    const std::string name(nameField.begin(), nameField.begin() + static_cast<std::ptrdiff_t>(nameLength));
    const uint16_t type = record.u16(14);
    const uint16_t remarkOffset = static_cast<uint16_t>((record.u32(16) & 0xFFFF) - converter);
    const std::string remark = remarkAt(data, remarkOffset);
    if (!isAcceptableEntryName(name)) continue;  // never a path component from a peer
    built += name.size() + remark.size();
    if (built > kMaxListingBytes) throwInvalidPacket();
    shares_.emplace_back(name.c_str(), type, remark.c_str());
  }
}

Lanman::Lanman(const std::string& host, const char* user, const char* password)
    : connection_(createConnection(Url::compose("smb", user ? user : "", password ? password : "", host, "", "IPC$"))) {}

void Lanman::enumerateShares(std::vector<SMBShare>& shares) {
  {
    std::lock_guard<std::recursive_mutex> lock(connection_->mutex());
    if (connection_->tid() == 0) connection_->connect();
  }
  ShareEnumTransaction transaction;
  transaction.send(*connection_);
  shares.insert(shares.end(), transaction.shares().begin(), transaction.shares().end());
  for (SMBShare& share : shares) share.setHost(connection_->host());
  sortSharesByName(shares);
}

}  // namespace com_tobrant
