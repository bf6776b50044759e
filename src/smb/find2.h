#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/text_conversions.h"
#include "smb/smb_transaction.h"

namespace com_tobrant {

class SMBFile;

// TRANS2 FIND_FIRST2 (search id 0) and FIND_NEXT2: one page of a folder
// listing. Entries whose names cannot be path components ("." and ".."
// included) are dropped; an entry that lies outside the reply ends the page
// with SMBError(-1, "Invalid packet").
class Find2Transaction : public SMBTransaction {
 public:
  static constexpr int kDirectoryInfo = 0x101;
  static constexpr int kStandardInfo = 1;
  // Entries asked for per page: more than a reply of 64 KiB (the most the
  // request allows) holds of short names, so the server fills each page and
  // a large folder takes as few round trips as it can.
  static constexpr uint16_t kSearchCount = 1366;

  Find2Transaction(const std::string& pattern, int level);  // FIND_FIRST2
  Find2Transaction(uint16_t searchId, int level);          // FIND_NEXT2

  void results(std::vector<std::shared_ptr<SMBFile>>& out) const;
  // After deferEntries(), send() and receive() read only the page's counts;
  // readEntries() reads its entries later, each with the path folder/name
  // (a listing reads one page while the server makes the next). Unusable
  // names are dropped and an entry outside the reply raises as in send().
  void deferEntries() { deferred_ = true; }
  void readEntries(std::vector<std::shared_ptr<SMBFile>>& out, const std::string& folder);
  uint16_t searchId() const { return searchId_; }
  bool endOfSearch() const { return endOfSearch_ != 0; }
  uint16_t searchCount() const { return searchCount_; }

 protected:
  void prepare() override;
  void finalize() override;

 private:
  void readEntries(std::vector<std::shared_ptr<SMBFile>>& out);
  void readDirectoryInfoEntries(detail::ByteView data, std::vector<std::shared_ptr<SMBFile>>& out);
  void readStandardInfoEntries(detail::ByteView data, std::vector<std::shared_ptr<SMBFile>>& out);
  // The entry's name, folder_ and '/' before it when folder_ is set; empty
  // when the name is unusable.
  std::string entryPath(detail::ByteView name);

  std::vector<std::shared_ptr<SMBFile>> results_;
  uint16_t searchId_;
  uint16_t endOfSearch_ = 0;
  uint16_t searchCount_ = 0;
  std::string pattern_;
  int level_;
  bool first_;
  bool deferred_ = false;
  std::string folder_;
  Utf16Decoder decoder_;
};

}  // namespace com_tobrant
