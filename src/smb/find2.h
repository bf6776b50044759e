#pragma once

#include <memory>
#include <string>
#include <vector>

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
  static constexpr uint16_t kSearchCount = 200;

  Find2Transaction(const std::string& pattern, int level);  // FIND_FIRST2
  Find2Transaction(uint16_t searchId, int level);          // FIND_NEXT2

  void results(std::vector<std::shared_ptr<SMBFile>>& out) const;
  uint16_t searchId() const { return searchId_; }
  bool endOfSearch() const { return endOfSearch_ != 0; }
  uint16_t searchCount() const { return searchCount_; }

 protected:
  void prepare() override;
  void finalize() override;

 private:
  void readDirectoryInfoEntries(detail::ByteView data);
  void readStandardInfoEntries(detail::ByteView data);
  std::string entryName(detail::ByteView name) const;
  void add(const std::shared_ptr<SMBFile>& entry);

  std::vector<std::shared_ptr<SMBFile>> results_;
  uint16_t searchId_;
  uint16_t endOfSearch_ = 0;
  uint16_t searchCount_ = 0;
  std::string pattern_;
  int level_;
  bool first_;
};

}  // namespace com_tobrant
