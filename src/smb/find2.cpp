#include "smb/find2.h"

#include <algorithm>

#include "smb/message_writers.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_file_info.h"
#include "platform/text_conversions.h"

namespace com_tobrant {
namespace {

constexpr uint16_t kFindFirst2 = 1;
constexpr uint16_t kFindNext2 = 2;

}  // namespace

Find2Transaction::Find2Transaction(const std::string& pattern, int level)
    : searchId_(0), pattern_(pattern), level_(level), first_(true) {}

Find2Transaction::Find2Transaction(uint16_t searchId, int level)
    : searchId_(searchId), level_(level), first_(searchId == 0) {}

void Find2Transaction::prepare() {
  SMBTransactionRequest& request = addRequest(first_ ? kFindFirst2 : kFindNext2);
  Buffer& p = request.params;
  if (first_) {
    appendU16(p, 0x00FF);  // SearchAttributes
    appendU16(p, kSearchCount);
    appendU16(p, 0x0002);  // close the search at its end
    appendU16(p, static_cast<uint16_t>(level_));
    appendU32(p, 0);  // SearchStorageType
    writeName(p, utf8ToUtf32(pattern_), unicode());
  } else {
    appendU16(p, searchId_);
    appendU16(p, kSearchCount);
    appendU16(p, static_cast<uint16_t>(level_));
    appendU32(p, 0);       // ResumeKey
    appendU16(p, 0x000A);  // close at end, continue from the last entry
    writeName(p, std::wstring(), unicode());
  }
}

void Find2Transaction::finalize() {
  const detail::ByteView params(params_);
  std::size_t pos = 0;
  if (first_) {
    searchId_ = params.u16(pos);
    pos += 2;
  }
  searchCount_ = params.u16(pos);
  endOfSearch_ = params.u16(pos + 2);
  if (!deferred_) readEntries(results_);
}

void Find2Transaction::readEntries(std::vector<std::shared_ptr<SMBFile>>& out, const std::string& folder) {
  folder_ = folder;
  readEntries(out);
}

void Find2Transaction::readEntries(std::vector<std::shared_ptr<SMBFile>>& out) {
  const detail::ByteView data(data_);
  // Room for the entries the data can hold (each takes at least 23 bytes),
  // not for whatever count the reply announces; growing as push_back does
  // when many pages go into one vector.
  const std::size_t room = out.size() + std::min<std::size_t>(searchCount_, data.size() / 23);
  if (room > out.capacity()) out.reserve(std::max(room, 2 * out.capacity()));
  if (level_ == kDirectoryInfo) readDirectoryInfoEntries(data, out);
  if (level_ == kStandardInfo) readStandardInfoEntries(data, out);
}

// The path of an entry; a terminating zero is allowed, any other zero makes
// the name unusable (empty, so the entry is dropped) instead of letting the
// conversion cut it short into another name. So does a name that cannot be a
// path component.
std::string Find2Transaction::entryPath(detail::ByteView name) {
  std::string text;
  if (unicode()) {
    std::size_t units = name.size() / 2;
    if (units > 0 && name.u16(2 * (units - 1)) == 0) --units;
    for (std::size_t i = 0; i < units; ++i) {
      if (name.u16(2 * i) == 0) return std::string();
    }
    text = decoder_.decode(name.data(), 2 * units);
  } else {
    text.assign(reinterpret_cast<const char*>(name.data()), name.size());
    if (!text.empty() && text.back() == '\0') text.pop_back();
    if (text.find('\0') != std::string::npos) return std::string();
  }
  if (!isAcceptableEntryName(text)) return std::string();
  return folder_.empty() ? text : joinPath(folder_, text);
}

void Find2Transaction::readDirectoryInfoEntries(detail::ByteView data, std::vector<std::shared_ptr<SMBFile>>& out) {
  std::size_t pos = 0;
  for (uint16_t i = 0; i < searchCount_; ++i) {
    const detail::ByteView entry = data.sub(pos, 64);
    const uint32_t next = entry.u32(0);
    const uint32_t nameLength = data.u32(pos + 60);
    std::string path = entryPath(data.sub(pos + 64, nameLength));
    if (!path.empty()) {
      out.push_back(std::make_shared<SMBFile>(std::move(path), static_cast<uint16_t>(entry.u32(56)),
                                              fileTimeToPoint(entry.u64(8)), fileTimeToPoint(entry.u64(16)),
                                              fileTimeToPoint(entry.u64(24)), entry.u64(40), entry.u64(48)));
    }
    if (next == 0) break;  // the last entry of the page
    pos += next;
  }
}

// FileNameLength counts the name without its terminator (servers write it
// so); the terminator (2 zero bytes in Unicode, 1 otherwise) follows the name,
// and the next entry follows the terminator. A length that does take the
// terminator in is read as well: the next entry then follows the name.
void Find2Transaction::readStandardInfoEntries(detail::ByteView data, std::vector<std::shared_ptr<SMBFile>>& out) {
  const std::size_t unit = unicode() ? 2 : 1;
  std::size_t pos = 0;
  for (uint16_t i = 0; i < searchCount_; ++i) {
    const detail::ByteView entry = data.sub(pos, 23);
    const uint8_t nameLength = entry.u8(22);
    const std::size_t nameStart = pos + 23 + (unicode() ? 1 : 0);
    const detail::ByteView nameBytes = data.sub(nameStart, nameLength);
    std::string path = entryPath(nameBytes);
    if (!path.empty()) {
      out.push_back(std::make_shared<SMBFile>(std::move(path), entry.u16(20),
                                              smbDateTimeToPoint(entry.u16(0), entry.u16(2)),
                                              smbDateTimeToPoint(entry.u16(4), entry.u16(6)),
                                              smbDateTimeToPoint(entry.u16(8), entry.u16(10)), entry.u32(12),
                                              entry.u32(16)));
    }
    pos = nameStart + nameLength;
    if (i + 1 == searchCount_) break;  // nothing is read after the last entry
    bool terminated = nameLength >= unit && nameLength % unit == 0;
    for (std::size_t k = 1; terminated && k <= unit; ++k) terminated = nameBytes.u8(nameLength - k) == 0;
    if (terminated) continue;
    // The terminator must be there, and be one: anything else would have the
    // next entry read from inside this one.
    const detail::ByteView terminator = data.sub(pos, unit);
    for (std::size_t k = 0; k < unit; ++k) {
      if (terminator.u8(k) != 0) throwInvalidPacket();
    }
    pos += unit;
  }
}

void Find2Transaction::results(std::vector<std::shared_ptr<SMBFile>>& out) const {
  out.insert(out.end(), results_.begin(), results_.end());
}

}  // namespace com_tobrant
