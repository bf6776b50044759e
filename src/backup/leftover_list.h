#pragma once

// The lines of the backup's list of what it has under way on the device
// ("backup-leftovers" in the Documents folder): the hidden temporary file an
// upload writes, named before its first byte is written (and named again with
// the time the device gives it once it is made), and, once that file is
// whole, the final name it is about to be renamed to. The list outlives a
// kill, so the next start can finish or undo what the device shows. Pure
// functions, but for the file's own reading and writing; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

namespace halvio::backup {

struct LeftoverEntry {
  // The smb URL of the hidden temporary file, without user name or password
  // (the device's credentials come from the Model when it is acted on).
  std::string temporaryUrl;
  // The photo's name in the library (for the upload screen's list, the
  // file's own name in its folder), its date and byte size; empty name for
  // a line of the older form (the URL alone), which is never acted on.
  std::string photo;
  boost::posix_time::ptime date;
  std::uint64_t size = 0;
  // The smb URL the temporary file is being renamed to; empty before the
  // file is whole.
  std::string finalUrl;
  // When the device made the temporary file, as its folder lists it: the
  // file's identity, so that a file another client made later under the same
  // name is never taken for it. Not a date until the file is made (and in
  // lines of the earlier forms): such a line is never acted on.
  boost::posix_time::ptime created;
  // A file a replace moved aside (the upload screen's list): when the device
  // made the new file that takes the final name, as its folder lists it. The
  // file moved aside is removed only when the file under exactly that name
  // is that one; else it takes its name back. Not a date in every other line.
  boost::posix_time::ptime newFileCreated;

  bool operator==(const LeftoverEntry& other) const {
    return temporaryUrl == other.temporaryUrl && photo == other.photo && date == other.date &&
           size == other.size && finalUrl == other.finalUrl && created == other.created &&
           newFileCreated == other.newFileCreated;
  }
};

// The longest line the list holds; a longer one is not one of its lines.
constexpr std::size_t kMaxLeftoverLineBytes = 64 * 1024;

// One line of the list, without its end of line: the URL of the temporary
// file, then (separated by one space each) the photo's name percent-encoded,
// its date (ISO, "20200913T122640", or "-" for none), its size in decimal,
// and the final name's URL when there is one; with the creation time known,
// the final name's URL or "-", then that time (ISO with microseconds); a
// file moved aside by a replace adds the new file's creation time (ISO).
std::string leftoverLine(const LeftoverEntry& entry);

// The entry a line of the list holds; nothing for a line this program never
// writes (any byte outside printable ASCII, a field count other than 1, 4, 5,
// 6 or 7, a number or date that does not read back exactly, a line longer
// than kMaxLeftoverLineBytes).
std::optional<LeftoverEntry> parseLeftoverLine(const std::string& line);

// Why the entry's line cannot prove what it may touch, in words for the
// log; empty when it can. Both lists (the backup's and the upload screen's)
// act only on lines that name: a file directly in a folder of a share of a
// device (an smb URL with a host, no user name or password, no port but
// the one folderUrl names on the same device, and no segment that is not a
// name: "." or ".." in any encoding), the creation time the device gave
// that file, and, with a final name, a file in the same folder. A line of
// an older form, or one written before its file was made, names no
// creation time and is never acted on.
std::string placeRejection(const LeftoverEntry& entry, const std::string& folderUrl);

// Why the entry is not one of this backup's own, in words for the log;
// empty when it is: placeRejection with the backup folder backupUrl, its
// temporary file under a temporary name of the photo's device name
// (photo_names.h) for some numbers, or under the visible replacingName of
// that name a photo sent again over its copy passes through, and its final
// name, when it has one,
// one of the photo's numbered names; never a line of a replace's file moved
// aside. Which folder the backup uses now does not matter (isInFolder tells).
std::string leftoverRejection(const LeftoverEntry& entry, const std::string& backupUrl);

// Why the entry of the upload screen's list may not be acted on, in words
// for the log; empty when it may: placeRejection (no port at all), its
// photo field the file's own name NAME, and either a temporary file named
// as uploads name them (".NAME.tmp" or ".NAME(k).tmp" for k of 1 to 99, or
// the visible replacingName of NAME a replace in one step passes through)
// without a final name, or a file a replace moved aside (asideName of NAME,
// or, in lines of the earlier version, a temporary name of NAME) with the
// final name NAME beside it (the name the file goes back to).
std::string temporaryFileRejection(const LeftoverEntry& entry);

// Whether the file of the smb URL fileUrl is directly in the folder of the
// smb URL folderUrl (the same device, port and folder; user names and
// passwords aside).
bool isInFolder(const std::string& fileUrl, const std::string& folderUrl);

// The host of an smb URL (the device's key), "" when there is none.
std::string hostOfUrl(const std::string& url);

// The last segment of an smb URL's path, decoded ("" when there is none).
std::string fileNameOfUrl(const std::string& url);

// The URL without user name and password (the device's credentials come
// from the backup folder's URL or the Model when it is used).
std::string withoutCredentials(const std::string& url);

// What a write of a list must have on the disk when it returns.
enum class ListWrite {
  // The list names a file the device is about to make: the new list, its
  // bytes and its name in the folder, is on the disk before anything is made
  // under that name, so that even a machine that loses its power meanwhile
  // finds it named.
  NamesNewFile,
  // A later step of a file already named, or an entry gone: a crash of the
  // machine leaves the old list or the new one, each whole, but the folder
  // is not flushed for it. A file is acted on only when the device gives it
  // the creation time a line of the list carries; at worst a temporary file
  // whose creation time was not on the disk yet is left alone.
  LaterStep,
};

// What the write of `now` in place of `before` (the same temporary file's
// line) asks: a final name it gives for the first time or changes names a
// file the device is about to make (by the rename).
ListWrite listWriteOf(const LeftoverEntry& before, const LeftoverEntry& now);

// Makes the file at path hold the entries, one line each (an empty list
// removes the file): written whole into a spare beside it (path + ".new",
// which then keeps the list before, until the list is empty), flushed to the
// disk and swapped with the file, with the folder flushed as `write` asks. Why it could not, or empty. The caller keeps one writer at a time.
std::string writeLeftoverFile(const std::string& path, const std::vector<LeftoverEntry>& entries,
                              ListWrite write);

}  // namespace halvio::backup
