// The backup's list of uploads under way, read back from the Documents
// folder where anything may have damaged it: a line either is an entry that
// writes back to the same line, or none; and an entry the backup may act on
// names a file directly in a folder of a device, without user name or
// password, under one of the backup's own temporary names (its final name,
// when it has one, beside it); one any such list may act on (the upload
// screen's) names a file under an upload's temporary name. Either list acts
// only on a line that carries the time the device made its file, and whose
// path has no segment "." or ".." (in any encoding), no user information
// and no port but the backup folder's. Input: the line; after its first
// newline, the backup folder's URL.
//
// The whole input is also a list file read back within its bounds (the
// last byte sets how many bytes the reading may take, so that small inputs
// reach the bound): at most the list's places of entries, each one the
// list's rules keep, none longer than a line of the list, every line kept or
// dropped at most once, and a file longer than the bound reported as such.
#include <algorithm>
#include <sstream>
#include <string>

#include "backup/leftover_file.h"
#include "backup/leftover_list.h"
#include "backup/photo_names.h"
#include "platform/log.h"
#include "fuzz/support/fuzz_target.h"
#include "platform/url.h"

namespace {

// What both lists require of a line they may act on.
void checkProvable(const halvio::backup::LeftoverEntry& entry, const std::string& folder) {
  HALVIO_FUZZ_CHECK(!entry.created.is_special());
  for (const std::string& url : {entry.temporaryUrl, entry.finalUrl}) {
    if (url.empty()) continue;
    std::string scheme, user, password, host, port, path;
    HALVIO_FUZZ_CHECK(Url::parse(url, scheme, user, password, host, port, path));
    HALVIO_FUZZ_CHECK(user.empty() && password.empty() && !host.empty());
    if (!port.empty()) {
      std::string fScheme, fUser, fPassword, fHost, fPort, fPath;
      HALVIO_FUZZ_CHECK(Url::parse(folder, fScheme, fUser, fPassword, fHost, fPort, fPath) && fPort == port);
    }
    const std::size_t start = url.find('/', url.find("://") + 3);
    HALVIO_FUZZ_CHECK(start != std::string::npos);
    for (std::size_t at = start + 1;;) {
      const std::size_t slash = url.find('/', at);
      const std::string segment = Url::decode(url.substr(at, slash == std::string::npos ? slash : slash - at));
      HALVIO_FUZZ_CHECK(!segment.empty() && segment != "." && segment != ".." &&
                        segment.find('/') == std::string::npos);
      if (slash == std::string::npos) break;
      at = slash + 1;
    }
  }
}

// The size property of reading a list file.
void checkListRead(const std::string& input) {
  const std::size_t bound = 1 + (input.empty() ? 0 : static_cast<unsigned char>(input.back())) * 64;
  for (const bool ruled : {false, true}) {
    std::istringstream in(input);
    const halvio::backup::LeftoverRejection rules =
        ruled ? halvio::backup::LeftoverRejection(halvio::backup::temporaryFileRejection)
              : halvio::backup::LeftoverRejection();
    const halvio::backup::LeftoverRead read = halvio::backup::readLeftoverLines(in, rules, bound);
    HALVIO_FUZZ_CHECK(read.entries.size() <= halvio::backup::kMaxLeftoverEntries);
    HALVIO_FUZZ_CHECK(read.tooLong == (input.size() > bound));
    const std::string seen = input.substr(0, std::min(input.size(), bound));
    const std::size_t lines = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n')) +
                              (!seen.empty() && seen.back() != '\n' ? 1 : 0);
    std::size_t dropped = 0;
    for (const auto& [why, d] : read.dropped) {
      HALVIO_FUZZ_CHECK(!why.empty() && d.lines >= 1 && d.first.size() <= halvio::kMaxLogLine);
      dropped += d.lines;
    }
    HALVIO_FUZZ_CHECK(read.entries.size() + dropped <= lines);
    for (const halvio::backup::LeftoverEntry& e : read.entries) {
      HALVIO_FUZZ_CHECK(halvio::backup::leftoverLine(e).size() <= halvio::backup::kMaxLeftoverLineBytes);
      if (ruled) HALVIO_FUZZ_CHECK(halvio::backup::temporaryFileRejection(e).empty());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  checkListRead(input);
  const std::size_t newline = input.find('\n');
  const std::string line = input.substr(0, newline);
  const std::string folder = newline == std::string::npos ? "smb://dev-a/photos/Backup" : input.substr(newline + 1);

  // What the log quotes of a line is bounded, whatever the line.
  HALVIO_FUZZ_CHECK(halvio::quotedForLog(line).size() <= halvio::kQuotedBytes + 40);

  const std::optional<halvio::backup::LeftoverEntry> entry = halvio::backup::parseLeftoverLine(line);
  if (!entry) return 0;
  HALVIO_FUZZ_CHECK(halvio::backup::leftoverLine(*entry) == line);
  if (halvio::backup::leftoverRejection(*entry, folder).empty()) {
    checkProvable(*entry, folder);
    const std::string name = halvio::backup::fileNameOfUrl(entry->temporaryUrl);
    HALVIO_FUZZ_CHECK(halvio::backup::isTemporaryName(name));
    HALVIO_FUZZ_CHECK(name.find('/') == std::string::npos);
    HALVIO_FUZZ_CHECK(!halvio::backup::hostOfUrl(entry->temporaryUrl).empty());
    std::string scheme, user, password, host, port, path;
    Url::parse(entry->temporaryUrl, scheme, user, password, host, port, path);
    HALVIO_FUZZ_CHECK(user.empty() && password.empty());
    if (!entry->photo.empty())
      HALVIO_FUZZ_CHECK(halvio::backup::isTemporaryNameOf(name, halvio::backup::deviceName(entry->photo)));
    if (!entry->finalUrl.empty()) {
      // Beside its temporary file: in the backup folder exactly when it is.
      HALVIO_FUZZ_CHECK(halvio::backup::isInFolder(entry->finalUrl, folder) ==
                        halvio::backup::isInFolder(entry->temporaryUrl, folder));
    }
  }
  if (halvio::backup::temporaryFileRejection(*entry).empty()) {
    checkProvable(*entry, std::string());
    const std::string name = halvio::backup::fileNameOfUrl(entry->temporaryUrl);
    HALVIO_FUZZ_CHECK(halvio::backup::isTemporaryName(name));
    HALVIO_FUZZ_CHECK(name.find('/') == std::string::npos);
    HALVIO_FUZZ_CHECK(halvio::backup::isTemporaryNameOf(name, entry->photo));
    if (!entry->finalUrl.empty()) HALVIO_FUZZ_CHECK(halvio::backup::fileNameOfUrl(entry->finalUrl) == entry->photo);
  }
  return 0;
}
