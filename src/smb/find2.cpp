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

std::u16string utf16Of(detail::ByteView bytes) {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) text.push_back(static_cast<char16_t>(bytes.u16(i)));
  return text;
}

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
  const detail::ByteView data(data_);
  // Room for the entries the data can hold (each takes at least 23 bytes),
  // not for whatever count the reply announces.
  results_.reserve(std::min<std::size_t>(searchCount_, data.size() / 23));
  if (level_ == kDirectoryInfo) readDirectoryInfoEntries(data);
  if (level_ == kStandardInfo) readStandardInfoEntries(data);
}

// The name of an entry; a terminating zero is allowed, any other zero makes
// the name unusable (empty, so the entry is dropped) instead of letting the
// conversion cut it short into another name.
std::string Find2Transaction::entryName(detail::ByteView name) const {
  if (unicode()) {
    std::u16string units = utf16Of(name);
    if (!units.empty() && units.back() == 0) units.pop_back();
    if (units.find(char16_t(0)) != std::u16string::npos) return std::string();
    return utf16ToUtf8(units);
  }
  std::string bytes(reinterpret_cast<const char*>(name.data()), name.size());
  if (!bytes.empty() && bytes.back() == '\0') bytes.pop_back();
  if (bytes.find('\0') != std::string::npos) return std::string();
  return bytes;
}

void Find2Transaction::add(const std::shared_ptr<SMBFile>& entry) {
  if (isAcceptableEntryName(entry->path())) results_.push_back(entry);
}

void Find2Transaction::readDirectoryInfoEntries(detail::ByteView data) {
  std::size_t pos = 0;
  for (uint16_t i = 0; i < searchCount_; ++i) {
    const detail::ByteView entry = data.sub(pos, 64);
    const uint32_t next = entry.u32(0);
    const uint32_t nameLength = data.u32(pos + 60);
    const std::string name = entryName(data.sub(pos + 64, nameLength));
    {
      add(std::make_shared<SMBFile>(name, static_cast<uint16_t>(entry.u32(56)), fileTimeToPoint(entry.u64(8)),
                                    fileTimeToPoint(entry.u64(16)), fileTimeToPoint(entry.u64(24)),
                                    entry.u64(40), entry.u64(48)));
    }
    if (next == 0) break;  // the last entry of the page
    pos += next;
  }
}

// FileNameLength counts the name without its terminator (servers write it
// so); the terminator (2 zero bytes in Unicode, 1 otherwise) follows the name,
// and the next entry follows the terminator. A length that does take the
// terminator in is read as well: the next entry then follows the name.
void Find2Transaction::readStandardInfoEntries(detail::ByteView data) {
  const std::size_t unit = unicode() ? 2 : 1;
  std::size_t pos = 0;
  for (uint16_t i = 0; i < searchCount_; ++i) {
    const detail::ByteView entry = data.sub(pos, 23);
    const uint8_t nameLength = entry.u8(22);
    const std::size_t nameStart = pos + 23 + (unicode() ? 1 : 0);
    const detail::ByteView nameBytes = data.sub(nameStart, nameLength);
    const std::string name = entryName(nameBytes);
    add(std::make_shared<SMBFile>(name, entry.u16(20), smbDateTimeToPoint(entry.u16(0), entry.u16(2)),
                                  smbDateTimeToPoint(entry.u16(4), entry.u16(6)),
                                  smbDateTimeToPoint(entry.u16(8), entry.u16(10)), entry.u32(12), entry.u32(16)));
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
