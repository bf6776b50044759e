#pragma once

// Reading a list of work under way (the backup's "backup-leftovers", the
// upload screen's "upload-leftovers") back from the Documents folder within
// fixed bounds, whatever the file holds: a damaged, hand-made or huge file
// costs a start no more time or memory than the longest list this program
// writes. Pure functions, but for the file's own reading and renaming; any
// thread (the caller keeps one reader and writer of a list at a time).

#include <cstddef>
#include <functional>
#include <istream>
#include <map>
#include <string>
#include <vector>

#include "backup/leftover_list.h"

namespace halvio::backup {

// The places of a list: it never holds more entries.
constexpr std::size_t kMaxLeftoverEntries = 100;
// The most bytes a list this program writes can have: each place a longest
// line and its end of line. A file is never read further.
constexpr std::size_t kMaxLeftoverFileBytes = kMaxLeftoverEntries * (kMaxLeftoverLineBytes + 1);

// Why an entry read back may not be kept, in words for the log; empty when
// it may. The list's own rules (leftoverRejection, temporaryFileRejection,
// deviceRejection); none: every entry that parses is kept.
typedef std::function<std::string(const LeftoverEntry&)> LeftoverRejection;

// What one reading of a list gave.
struct LeftoverRead {
  // The entries kept, at most kMaxLeftoverEntries, in the order of their
  // first lines; a later line of the same temporary file is its later step
  // and takes the place of the earlier.
  std::vector<LeftoverEntry> entries;
  // The lines left out, by why: how many, and the first of them as the log
  // quotes it (the start of a longer line, with its whole length).
  struct Dropped {
    std::size_t lines = 0;
    std::string first;
    std::size_t firstLength = 0;
  };
  std::map<std::string, Dropped> dropped;
  // The file is longer than kMaxLeftoverFileBytes: only its start was read,
  // and the file was moved aside (movedTo; empty when that failed, why in
  // moveFailure).
  bool tooLong = false;
  std::uintmax_t fileBytes = 0;
  std::string movedTo;
  std::string moveFailure;

  // Whether the list on the disk holds anything that was not kept: the
  // caller writes the entries back, so that what was dropped is gone and
  // logged once.
  bool changed() const { return !dropped.empty() || tooLong; }
};

// Reads the lines of in, at most maxBytes of it (kMaxLeftoverFileBytes; a
// test may ask for less): a line longer than kMaxLeftoverLineBytes is
// dropped without being kept whole in memory, a line that is not an entry of
// the list's form (parseLeftoverLine) or that rejection refuses is dropped,
// and once the list's places are full every further line is dropped unread.
// tooLong tells that in held more.
LeftoverRead readLeftoverLines(std::istream& in, const LeftoverRejection& rejection = LeftoverRejection(),
                               std::size_t maxBytes = kMaxLeftoverFileBytes);

// The list file at path read as above (no entries when it is not there). A
// file longer than the bound is moved aside to path + ".bad" (in place of
// an older one) once its start is read, so that later starts never meet it.
LeftoverRead readLeftoverFile(const std::string& path, const LeftoverRejection& rejection = LeftoverRejection());

// The log lines of a reading: one per reason a line was dropped, with how
// many and the first, and one for a file moved aside. who begins each line
// ("Backup", "upload").
void logLeftoverRead(const LeftoverRead& read, const std::string& who, const std::string& path);

}  // namespace halvio::backup
