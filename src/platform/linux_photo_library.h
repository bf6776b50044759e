#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/photo_library.h"

namespace halvio {

// The photo library on Linux: the image and video files of one folder and
// of its sub-folders, however deep the user sorted them (up to
// kMaxFolderDepth levels).
//
// A photo's name is its path below the folder ("IMG_1.JPG",
// "2024/05/IMG_2.JPG"), so names are unique. Listed are regular files
// (symbolic links, to files or folders, are not followed) that carry an
// image or video extension, whose name and folders are not hidden (no
// leading '.'), and that were not modified in the last settle time (a file
// still being copied in waits for the next listing), nor, for a JPEG that
// does not end with its end-of-image marker (a copy that paused), in the
// last unfinished-JPEG time: a copy that goes on is seen whole, and a photo
// that stays so (a trailer of the camera's after the marker, a motion
// photo's video) is taken as it is after that time. What a listing holds
// back is named by stillWritten(), and the watcher's handler is called as
// soon as the first of them has settled. Whatever characters a
// name holds, the photo is listed: the backup decides how the device stores
// it. A sub-folder that cannot be read is logged and left out; the folder
// itself must be readable. A photo's date is its EXIF DateTimeOriginal, else its
// modification time, in whole seconds. A folder that is missing or cannot be
// read makes list() throw PhotoLibraryAccessError, whose text names the folder
// as the user knows it and the cause ("~/Pictures: No such file or
// directory").
//
// EXIF dates are kept between listings for files whose inode, size and
// modification time did not change, so a rescan reads only new or changed
// files.
//
// What a listing leaves out (folders deeper than kMaxFolderDepth, folders and
// photos that cannot be read, files of a type the backup does not take) is
// kept for leftOut() and logged once, by the first listing that leaves it
// out, not again at every listing.
//
// Threads: list(), open(), leftOut() and watch() may be called from any thread; the date
// cache and the watcher have a lock each. watch() runs a timer thread that
// calls the handler every rescan interval (the stand-in for the phone's
// periodic background refresh); it is joined by watch({}) and the destructor.
class LinuxPhotoLibrary : public PhotoLibrary {
 public:
  struct Settings {
    std::string folder;  // the library folder; see defaultPicturesFolder()
    std::chrono::seconds settleTime{5};
    std::chrono::seconds unfinishedJpegTime{std::chrono::minutes(10)};
    std::chrono::milliseconds rescanInterval{std::chrono::minutes(1)};
  };

  explicit LinuxPhotoLibrary(Settings settings);
  ~LinuxPhotoLibrary() override;
  LinuxPhotoLibrary(const LinuxPhotoLibrary&) = delete;
  LinuxPhotoLibrary& operator=(const LinuxPhotoLibrary&) = delete;

  std::vector<PhotoEntry> list(const std::function<bool()>& cancelled) override;
  std::unique_ptr<PhotoReader> open(const PhotoEntry& entry) override;
  void watch(std::function<void()> changed) override;
  // Folders below kMaxFolderDepth, folders and photos that could not be
  // read, and files (not hidden) of a type the backup does not take
  // ("IMG_2.jxl: not a picture or video type the backup takes"), each
  // folder's sorted by name. Each is logged once, by the first listing that
  // leaves it out.
  std::vector<std::string> leftOut() const override;
  std::vector<std::string> stillWritten() const override;

  const std::string& folder() const { return m_settings.folder; }

 private:
  struct KnownFile {
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtimeNanoseconds = 0;
    std::int64_t ctimeNanoseconds = 0;  // a program can put the modification time back, not this
    std::int64_t date = 0;
    bool endsWhole = true;  // not a JPEG, or a JPEG that ends with its end marker
  };

  static constexpr int kMaxFolderDepth = 32;

  // What one listing carries through the folders.
  struct Listing {
    std::int64_t now = 0;
    const std::function<bool()>* cancelled = nullptr;
    std::map<std::string, KnownFile> known;  // the previous listing's files
    std::map<std::string, KnownFile> seen;
    std::vector<PhotoEntry> photos;
    std::vector<std::string> leftOut;
    std::vector<std::string> held;  // still being written
    std::int64_t settledAt = 0;     // when the first of held has settled (seconds), 0: none held
    std::map<std::string, KnownFile> unfinished;  // the JPEGs held for their marker, by full path
    bool stopped = false;  // cancelled: what it left out is not known
  };
  // Holds path back until settledAt (seconds since 1970).
  static void hold(Listing& listing, const std::string& path, std::int64_t settledAt);

  // Lists the folder open as dirFd, whose photos' names start with prefix
  // ("" or "2024/05/"), and its sub-folders below depth kMaxFolderDepth.
  void listFolder(int dirFd, const std::string& prefix, int depth, Listing& listing);
  void addPhoto(int dirFd, const std::string& name, const std::string& path, const struct stat& st,
                Listing& listing);
  void runWatcher();

  const Settings m_settings;

  mutable std::mutex m_knownMutex;  // guards m_known, m_leftOut and m_stillWritten
  std::map<std::string, KnownFile> m_known;
  std::vector<std::string> m_leftOut;
  std::vector<std::string> m_stillWritten;

  std::mutex m_watchMutex;  // guards m_changed, m_stopWatching, m_watcher, m_settledAt
  std::condition_variable m_watchCond;
  std::function<void()> m_changed;
  bool m_stopWatching = false;
  std::int64_t m_settledAt = 0;  // the last listing's Listing::settledAt
  std::map<std::string, KnownFile> m_unfinished;  // the last listing's Listing::unfinished
  // Looks at the unfinished JPEGs: one written to since the listing moves
  // m_settledAt to its own settling (watch mutex held).
  void lookAtUnfinished();
  std::thread m_watcher;
};

}  // namespace halvio
