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
#include <string>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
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
