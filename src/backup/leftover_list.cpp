#include "backup/leftover_list.h"

#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "backup/photo_names.h"
#include "backup/smb_photo_upload.h"
#include "backup/temporary_files.h"
#include "platform/url.h"
#include "smb/smb_file_info.h"
#include "platform/write_all.h"

namespace halvio::backup {
namespace {

std::vector<std::string> splitAtSpaces(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = line.find(' ', start);
    fields.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) return fields;
    start = space + 1;
  }
}

bool isPrintableAscii(const std::string& text) {
  for (const char c : text) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::optional<std::uint64_t> decimal(const std::string& text) {
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

std::string dateText(const boost::posix_time::ptime& date) {
  return date.is_special() ? std::string("-") : boost::posix_time::to_iso_string(date);
}

// A time as to_iso_string writes it (with or without fractions of a second),
// nothing for any other text.
std::optional<boost::posix_time::ptime> parseTime(const std::string& text) {
  try {
    const boost::posix_time::ptime time = boost::posix_time::from_iso_string(text);
    if (time.is_special() || boost::posix_time::to_iso_string(time) != text) return std::nullopt;
    return time;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<boost::posix_time::ptime> parseDate(const std::string& text) {
  if (text == "-") return boost::posix_time::ptime();
  return parseTime(text);
}

// An smb URL taken apart: where it points, the folder's path (decoded, no
// slashes at either end) and the name of its last segment (decoded).
struct UrlPlace {
  std::string host;
  std::string port;
  bool credentials = false;  // a user name or password in it
  std::string folder;
  std::string name;
};

std::string trimmedSlashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::size_t start = 0;
  while (start < path.size() && path[start] == '/') ++start;
  return path.substr(start);
}

std::optional<UrlPlace> placeOf(const std::string& url, bool isFolder) {
  std::string scheme, user, password, host, port, path;
  if (!Url::parse(url, scheme, user, password, host, port, path)) return std::nullopt;
  if (::strcasecmp(scheme.c_str(), "smb") != 0 || host.empty()) return std::nullopt;
  const std::size_t authority = url.find("://");
  const std::size_t hostStart = authority == std::string::npos ? 0 : authority + 3;
  const std::size_t pathStart = url.find('/', hostStart);
  UrlPlace place;
  place.host = host;
  place.port = port;
  // An '@' in the authority, even with nothing before it, is user information.
  place.credentials = !user.empty() || !password.empty() || url.find('@', hostStart) < pathStart;
  // The segments are read encoded: a "%2F" inside a name is not a folder.
  const std::string raw = url.substr(pathStart + 1);
  if (isFolder) {
    place.folder = trimmedSlashes(Url::decode(raw));
    return place;
  }
  const std::size_t slash = raw.rfind('/');
  if (slash == std::string::npos) return std::nullopt;  // the share itself, or a share's name
  place.folder = trimmedSlashes(Url::decode(raw.substr(0, slash)));
  place.name = Url::decode(raw.substr(slash + 1));
  if (place.name.empty() || place.name.find('/') != std::string::npos ||
      place.name.find('\0') != std::string::npos || place.folder.empty())
    return std::nullopt;
  return place;
}

// Whether every segment of the URL's path, decoded, is a name: not empty,
// not "." or ".." (a folder the device would resolve elsewhere), and
// without '/', '\\' or NUL, however it was encoded.
bool segmentsAreNames(const std::string& url) {
  const std::size_t authority = url.find("://");
  const std::size_t pathStart = url.find('/', authority == std::string::npos ? 0 : authority + 3);
  if (pathStart == std::string::npos) return false;
  std::size_t start = pathStart + 1;
  for (;;) {
    const std::size_t slash = url.find('/', start);
    const std::string segment = Url::decode(url.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (segment.empty() || segment == "." || segment == ".." || segment.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
      return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

bool sameDevice(const UrlPlace& a, const UrlPlace& b) { return ::strcasecmp(a.host.c_str(), b.host.c_str()) == 0; }

bool samePlace(const UrlPlace& file, const UrlPlace& folder) {
  return sameDevice(file, folder) && file.port == folder.port && file.folder == folder.folder;
}

// Whether name is numberedName(photo, n) for some n: n = 0, or the number
// of one of its " (n)".
bool isNumberedNameOf(const std::string& name, const std::string& photo) {
  if (name == numberedName(photo, 0)) return true;
  for (std::size_t at = name.find(" ("); at != std::string::npos; at = name.find(" (", at + 1)) {
    const std::size_t close = name.find(')', at + 2);
    if (close == std::string::npos) return false;
    const std::optional<std::uint64_t> n = decimal(name.substr(at + 2, close - at - 2));
    if (n && *n >= 1 && *n < kMaxFinalNames && name == numberedName(photo, static_cast<unsigned>(*n))) return true;
  }
  return false;
}

bool isOwnTemporaryNameOf(const std::string& name, const std::string& finalName) {
  for (unsigned k = 0; k < kMaxTemporaryNames; ++k)
    if (temporaryName(finalName, 0, k) == name) return true;
  return false;
}

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// Flushes the folder that holds path, so that a rename or removal in it
// outlives a crash of the machine. Why it could not, or empty.
std::string syncFolderOf(const std::string& path) {
  const std::string folder = path.substr(0, path.rfind('/'));
  const int fd = ::open(folder.empty() ? "/" : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errnoText(folder);
  const bool synced = ::fsync(fd) == 0;
  const std::string why = synced ? std::string() : errnoText(folder);
  ::close(fd);
  return why;
}

}  // namespace

std::string leftoverLine(const LeftoverEntry& entry) {
  if (entry.photo.empty()) return entry.temporaryUrl;
  std::string line = entry.temporaryUrl + " " + Url::encode(entry.photo) + " " + dateText(entry.date) + " " +
                     std::to_string(entry.size);
  if (!entry.created.is_special()) {
    line += " " + (entry.finalUrl.empty() ? std::string("-") : entry.finalUrl);
    line += " " + boost::posix_time::to_iso_string(entry.created);
    if (!entry.newFileCreated.is_special()) line += " " + boost::posix_time::to_iso_string(entry.newFileCreated);
    return line;
  }
  if (!entry.finalUrl.empty()) line += " " + entry.finalUrl;
  return line;
}

std::optional<LeftoverEntry> parseLeftoverLine(const std::string& line) {
  if (line.size() > kMaxLeftoverLineBytes) return std::nullopt;
  const std::vector<std::string> fields = splitAtSpaces(line);
  if (fields.size() != 1 && fields.size() != 4 && fields.size() != 5 && fields.size() != 6 && fields.size() != 7)
    return std::nullopt;
  for (const std::string& field : fields) {
    if (field.empty() || !isPrintableAscii(field)) return std::nullopt;
  }
  LeftoverEntry entry;
  entry.temporaryUrl = fields[0];
  if (fields.size() == 1) return entry;
  entry.photo = Url::decode(fields[1]);
  if (entry.photo.empty() || Url::encode(entry.photo) != fields[1]) return std::nullopt;
  const std::optional<boost::posix_time::ptime> date = parseDate(fields[2]);
  const std::optional<std::uint64_t> size = decimal(fields[3]);
  if (!date || !size) return std::nullopt;
  entry.date = *date;
  entry.size = *size;
  if (fields.size() == 5) {
    if (fields[4] == "-") return std::nullopt;  // written only before a creation time
    entry.finalUrl = fields[4];
  }
  if (fields.size() >= 6) {
    const std::optional<boost::posix_time::ptime> created = parseTime(fields[5]);
    if (!created) return std::nullopt;
    entry.created = *created;
    if (fields[4] != "-") entry.finalUrl = fields[4];
  }
  if (fields.size() == 7) {
    // Written only for a file moved aside, beside its final name.
    const std::optional<boost::posix_time::ptime> newFile = parseTime(fields[6]);
    if (!newFile || entry.finalUrl.empty()) return std::nullopt;
    entry.newFileCreated = *newFile;
  }
  return entry;
}

std::string fileNameOfUrl(const std::string& url) {
  const std::optional<UrlPlace> place = placeOf(url, false);
  return place ? place->name : std::string();
}

std::string hostOfUrl(const std::string& url) {
  const std::optional<UrlPlace> place = placeOf(url, true);
  return place ? place->host : std::string();
}

bool isInFolder(const std::string& fileUrl, const std::string& folderUrl) {
  const std::optional<UrlPlace> folder = placeOf(folderUrl, true);
  const std::optional<UrlPlace> file = placeOf(fileUrl, false);
  return folder && file && samePlace(*file, *folder);
}

std::string placeRejection(const LeftoverEntry& entry, const std::string& folderUrl) {
  const std::optional<UrlPlace> temporary = placeOf(entry.temporaryUrl, false);
  if (!temporary) return "not the smb URL of a file";
  // The list never holds a user name: the file would be acted on as that
  // user, not with the credentials the device or its share has.
  if (temporary->credentials) return "its address carries a user name or password";
  if (!segmentsAreNames(entry.temporaryUrl)) return "its address has a segment that is not a name (\".\", \"..\")";
  if (!temporary->port.empty()) {
    // A port is written only where the folder's address has one.
    const std::optional<UrlPlace> folder = placeOf(folderUrl, true);
    if (!folder || !sameDevice(*temporary, *folder) || folder->port != temporary->port)
      return "its address names a port";
  }
  // Only the time the device made the file tells it from a file another
  // client made under the same name.
  if (entry.created.is_special()) return "it does not say when the device made its file";
  if (entry.finalUrl.empty()) return std::string();
  const std::optional<UrlPlace> final = placeOf(entry.finalUrl, false);
  if (!final || final->credentials || !segmentsAreNames(entry.finalUrl) || !samePlace(*final, *temporary))
    return "its final name is not in the folder of its temporary file";
  return std::string();
}

std::string leftoverRejection(const LeftoverEntry& entry, const std::string& backupUrl) {
  if (std::string why = placeRejection(entry, backupUrl); !why.empty()) return why;
  if (entry.photo.empty()) return "it names no photo";
  if (!entry.newFileCreated.is_special()) return "a file a replace moved aside, not one of the backup's";
  const std::string temporary = fileNameOfUrl(entry.temporaryUrl);
  const std::string stored = deviceName(entry.photo);
  // Its hidden temporary file, or the visible name that file takes for the
  // moment before it replaces a copy sent cut in one step.
  if (!isTemporaryNameOf(temporary, stored) && !isReplacingNameOf(temporary, stored))
    return "not a temporary name of the photo it names";
  if (entry.finalUrl.empty()) return std::string();
  if (!isNumberedNameOf(fileNameOfUrl(entry.finalUrl), stored)) return "its final name is not one of the photo's names";
  return std::string();
}

std::string temporaryFileRejection(const LeftoverEntry& entry) {
  if (std::string why = placeRejection(entry, std::string()); !why.empty()) return why;
  const std::string name = fileNameOfUrl(entry.temporaryUrl);
  if (!com_tobrant::isAcceptableEntryName(entry.photo)) return "not a temporary name of the file it names";
  if (entry.finalUrl.empty()) {
    // Its hidden temporary file, or the visible name that file takes for
    // the moment before it replaces the file under NAME in one step.
    if (!isOwnTemporaryNameOf(name, entry.photo) && !isReplacingNameOf(name, entry.photo))
      return "not a temporary name of the file it names";
    return std::string();
  }
  // A file moved aside: under the aside form, or, written by the earlier
  // version, under a temporary name (where it waits to be given back).
  if (!isAsideNameOf(name, entry.photo) && !isOwnTemporaryNameOf(name, entry.photo))
    return "not a name a replace moves a file aside to";
  if (fileNameOfUrl(entry.finalUrl) != entry.photo)
    return "its final name is not the file's own name in the same folder";
  return std::string();
}

std::string withoutCredentials(const std::string& url) {
  std::string scheme, user, password, host, port, path;
  const bool hasPath = Url::parse(url, scheme, user, password, host, port, path);
  if (user.empty() && password.empty() && url.find('@') == std::string::npos) return url;
  return Url::compose(scheme, "", "", host, port, hasPath ? path : std::string());
}

ListWrite listWriteOf(const LeftoverEntry& before, const LeftoverEntry& now) {
  return !now.finalUrl.empty() && now.finalUrl != before.finalUrl ? ListWrite::NamesNewFile : ListWrite::LaterStep;
}

std::string writeLeftoverFile(const std::string& path, const std::vector<LeftoverEntry>& entries,
                              ListWrite write) {
  const bool flushFolder = write == ListWrite::NamesNewFile;
  const std::string spare = path + ".new";
  if (entries.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errnoText(path);
    // The spare holds an older list: it goes too (a failure changes
    // nothing, it is never read).
    ::unlink(spare.c_str());
    return flushFolder ? syncFolderOf(path) : std::string();
  }
  std::string text;
  for (const LeftoverEntry& entry : entries) text += leftoverLine(entry) + "\n";
  // The new list is written into the spare beside the file, which the last
  // write left holding the list before it: the file system keeps the same
  // two files through a run instead of making and freeing one a write (a
  // file system slows down as it hands out new files amid many just freed).
  // Its bytes are written over the old ones and the rest cut off, rather
  // than the file emptied first: it keeps its place on the disk (the spare is
  // never read, so a write cut short there harms nothing).
  const int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errnoText(spare);
  // Its bytes reach the disk before its name does: a crash never leaves a
  // list cut short in place of a whole one.
  if (!halvio::writeAll(fd, text) || ::ftruncate(fd, static_cast<off_t>(text.size())) != 0 ||
      ::fdatasync(fd) != 0) {
    const std::string why = errnoText(spare);
    ::close(fd);
    ::unlink(spare.c_str());
    return why;
  }
  if (::close(fd) != 0) {
    const std::string why = errnoText(spare);
    ::unlink(spare.c_str());
    return why;
  }
  // The two names swap in one step, so the file is always one whole list;
  // with no list yet, or a file system that cannot swap, the new one is
  // renamed over it.
  if (::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) != 0 &&
      ::rename(spare.c_str(), path.c_str()) != 0) {
    const std::string why = errnoText(path);
    ::unlink(spare.c_str());
    return why;
  }
  return flushFolder ? syncFolderOf(path) : std::string();
}

}  // namespace halvio::backup
