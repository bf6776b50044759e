#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace halvio {

// One state of a photo's bytes: a photo written to or replaced since has
// another version. Fields a library cannot tell are 0.
struct PhotoVersion {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // modification time, nanoseconds since 1970-01-01 UTC
  // Change time, nanoseconds since 1970-01-01 UTC: a program can put the
  // modification time back after rewriting bytes in place, never this one.
  std::int64_t changed = 0;
  std::uint64_t file = 0;     // the file system's identity of the file (its inode)

  bool operator==(const PhotoVersion& other) const {
    return size == other.size && modified == other.modified && changed == other.changed && file == other.file;
  }
  bool operator!=(const PhotoVersion& other) const { return !(*this == other); }
};

// One photo (or video) of the photo library as the platform lists it.
struct PhotoEntry {
  PhotoEntry() = default;
  PhotoEntry(std::string photoName, std::int64_t photoDate, std::uint64_t photoSize, PhotoVersion listedAs = {})
      : name(std::move(photoName)), date(photoDate), size(photoSize), listed(listedAs) {}

  std::string name;       // path below the library ("2024/05/IMG_1.JPG"); unique within one listing
  std::int64_t date = 0;  // creation date, whole seconds since 1970-01-01 00:00:00 UTC
  std::uint64_t size = 0; // byte size when the library was listed
  // The version the listing saw (all 0 where the library cannot tell): an
  // upload sends the photo only while it is still that version.
  PhotoVersion listed;
};

// The bytes of one photo, read at any offset. Made by PhotoLibrary::open.
//
// Threads: one thread at a time.
class PhotoReader {
 public:
  virtual ~PhotoReader() = default;
  // The photo's byte size now (the listed size when the photo can no longer be
  // opened, so that a vanished photo reads short instead of as empty).
  virtual std::uint64_t size() const = 0;
  // The version of the photo this reader opened (by default its size alone).
  virtual PhotoVersion version() const {
    PhotoVersion v;
    v.size = size();
    return v;
  }
  // Copies up to length bytes from offset into buffer and returns their
  // number: fewer at the end, 0 at or past the end. On a failure returns 0 and
  // sets error to the reason (error is left alone otherwise).
  virtual std::size_t read(std::uint64_t offset, char* buffer, std::size_t length, std::string& error) = 0;
};

// The library could not be listed at all (missing or unreadable folder, access
// refused). code is the system's error number.
class PhotoLibraryAccessError : public std::runtime_error {
 public:
  PhotoLibraryAccessError(int code, const std::string& what) : std::runtime_error(what), m_code(code) {}
  int code() const noexcept { return m_code; }

 private:
  int m_code;
};

// The platform's photo library: the stand-in of the phone's saved-photos
// album. Implementations: LinuxPhotoLibrary (one folder) and the tests' fake.
//
// Threads: every operation may be called from any thread; list() and open()
// may block on the file system.
class PhotoLibrary {
 public:
  virtual ~PhotoLibrary() = default;

  // Lists the library. cancelled is polled between photos; when it answers
  // true the listing ends early with what it has (callers then drop it).
  // Throws PhotoLibraryAccessError when the library cannot be listed.
  virtual std::vector<PhotoEntry> list(const std::function<bool()>& cancelled) = 0;

  // What the last listing left out that the user may take for photos, one
  // line each in the user's words, the path below the library first
  // ("a/b/c: folders more than 32 levels down are not listed"); empty when
  // nothing was, or for a library that never leaves anything out.
  virtual std::vector<std::string> leftOut() const { return {}; }

  // The photos the last listing held back because they may still be being
  // written (modified within the settle time; a JPEG that does not end with
  // its end marker yet, for longer), by name. The watcher's handler is
  // called once they have settled, so that a listing then takes them.
  virtual std::vector<std::string> stillWritten() const { return {}; }

  // The bytes of the photo listed as entry. Never fails here: a photo that
  // cannot be opened gives a reader whose reads fail with the reason.
  virtual std::unique_ptr<PhotoReader> open(const PhotoEntry& entry) = 0;

  // Asks to be told, on a thread of the library's own, whenever the library
  // may have changed (a timer on Linux, and the moment the photos a listing
  // held back have settled). A new handler replaces the previous
  // one; an empty handler stops the notifications. After the call with an
  // empty handler has returned, the previous handler is not running and is
  // never called again.
  virtual void watch(std::function<void()> changed) = 0;
};

}  // namespace halvio
