#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "model/file_cache_eviction.h"
#include "model/file_cache_path_serialization.h"
#include "model/file_cache_sync.h"

// Local copies of remote things (downloaded files, thumbnails), each named by
// the URL it came from, in one folder of their own, kept in least-recently-used
// order, the downloads under the size limit and the thumbnails in a small
// room of their own (see Room below). The list survives restarts in the
// folder's index file ".meta.cache" (a serialization text archive of the
// entry list), which names each copy by its path relative to the folder, so
// that a folder moved elsewhere (a data folder restored from a copy, a
// renamed home) keeps its copies. An index written when it named them by
// absolute path is read as it is: an entry keeps its copy when the path
// ends in the place its key gives inside the folder, whatever folder the
// path named then (file_cache_detail::indexPathNamesPlace); the copy is
// taken at that place in the folder of now, never where the index says.
//
// Keys and paths: an entry's key is its URL with any password removed (the
// user name stays). Its file is below the folder at the scheme, then the
// authority and each path segment percent-decoded, one level each and
// otherwise as the device names them, so "smb://user1@dev1/Docs/a%20b.txt" is
// kept at "<folder>/smb/user1@dev1/Docs/a b.txt": what one device serves over
// one scheme never shares a place with another device's or another scheme's,
// and two names share a file only when they are the same name ("a:b" and
// "a_b" stay apart, and so do case variants). A thumbnail is kept under
// thumbnailUrl(): below "thumbnail/" and the device that served it, as one
// file name, so it can never stand where a downloaded file or a folder goes.
// A URL that has no such place (no scheme, nothing after the authority, '.',
// '..' or empty segments, a segment that decodes to text holding '/' or NUL)
// is refused: the operations that need a path fail with a filesystem_error
// (invalid_argument), contains() is false.
//
// Long names: a name longer than the folder's file system allows (its
// NAME_MAX, asked of the folder when the cache is made; 255 bytes on ext4)
// is kept under a bounded name of its own, one to one with the device's
// name (file_cache_detail::nameInFolder: its first characters, '~', the
// SHA-256 of the whole name and its extension). The device's name is what
// the screens show and what a saved copy is called; the bounded name is the
// cache's alone. A path longer than the system takes (PATH_MAX) has no place
// either: the operations that need it fail with filename_too_long before
// anything is fetched.
//
// The index of a cache written before long names were bounded reads as it
// is: every name it can hold fits and keeps its place. An index entry whose
// path is not where its key puts it now (a name of the bounded form, which
// has a bounded name of its own now) is dropped at load and its file
// deleted.
//
// Caches written with the earlier layout (keys without their scheme, ':'
// written '_', which made "a:b" and "a_b" one file and let a thumbnail URL
// name a downloaded file) are not carried over: their index entries have no
// place under the keys of now, so loading drops them and the start-up scan
// deletes the files their index names; the downloads are fetched again when
// asked for.
//
// The cache makes files only in folders of its own below its folder (the
// downloads' "smb", the thumbnails', ".partial", the folder of any other
// scheme it keeps a copy of) and its index. An index
// that is missing, damaged or refused is no error: the cache re-indexes the
// files it finds where URLs put them (oldest first), so intact copies are
// kept. It deletes only files it made that can be no entry (a copy its index
// does not list, a partial file of a run that ended, a file its index names
// that has no place now), naming each in the log; a file it did not make
// (one a user put in the folder) stays where it is, is never served and
// counts toward no limit, and the log names it once a load. clear() refuses
// a folder that carries no index.
//
// An entry is found by its key, or else by the file its key names: an entry
// re-indexed from its file, or stored under another spelling of the URL,
// holds the same copy.
//
// Nothing is written in place: every copy (a store, a download) is written to
// a file of its own in the folder ".partial" and renamed over the URL's path
// only once all its bytes are there. Until then the URL's old copy stays as it
// is; a partial file is never an entry and never counts as cached, and what a
// crash leaves of one is deleted by the next start-up scan.
//
// A copy is the caller's as soon as it has its name: it counts as cached in
// this run at once, while its bytes may still be only in memory. Making them
// durable is the sync thread's job (one for the cache, a bounded queue):
// each file is created with a mark (see file_cache_sync.h) that the thread
// takes off only after fsync has returned for it, and only then does the
// index on disk list the entry. The next start never takes a marked file as
// an entry, whatever the index says, and deletes it (it is fetched again):
// after a crash or a power cut at any moment the cache holds only files whose
// bytes are on the disk. A file system that keeps no such mark gets the flush
// before the rename instead, as files written before the mark existed had.
//
// Room: the limit counts the entries that are not thumbnails (the user's
// downloads). A file being written takes no room from them: the download
// that wrote it makes room when it puts it in place (commitPartial), never
// earlier, so one that fails evicts nothing. Thumbnails (keys of the scheme
// kThumbnailScheme) are what a device serves for display: each is at most
// kThumbnailCap bytes (a larger one is refused before it is written) and
// together they take at most kThumbnailRoom, where a new one evicts the
// least recently used thumbnails and never anything else; a download evicts
// only downloads. Loading drops thumbnails over the cap and trims them to
// their room (a cache of an earlier run may hold larger ones).
//
// Threads: one recursive mutex guards the list, the index, the total and the
// in-use marks; every operation may be called from any thread. limit is atomic
// and may be set without the lock (call trim() afterwards). pathFor(),
// contains() and cacheKey() read no shared state.
class FileCache {
 public:
  struct CachedData {
    // Absolute path of the local copy; the index file holds it relative to
    // the folder.
    boost::filesystem::path path;
    std::string key;               // see above
    std::int64_t reserved = 0;     // always 0
    std::uint64_t size = 0;        // bytes of the local copy as last recorded

    template <class Archive>
    void serialize(Archive& ar, unsigned int /*version*/) {
      ar & path;
      ar & key;
      ar & reserved;
      ar & size;
    }
  };
  typedef std::list<CachedData> Entries;

  // The process-wide cache. The first call builds it with directory and the
  // limit in megabytes (it lives until process exit); later calls return it and
  // ignore their arguments. A first call with a null directory throws
  // std::logic_error: the application sets the cache up before using it.
  static FileCache& instance(const char* directory = nullptr, unsigned long megabytes = 0);
  // The process-wide cache, or null while it has not been set up (then nothing
  // is cached either).
  static FileCache* existingInstance();

  // Creates the folder when missing (0700) and loads the index; throws
  // boost::filesystem::filesystem_error when the folder cannot be made or is
  // not the cache's own.
  FileCache(const std::string& directory, unsigned long megabytes);
  // Flushes what waits for the sync thread, then saves the index; never
  // throws.
  ~FileCache();
  FileCache(const FileCache&) = delete;
  FileCache& operator=(const FileCache&) = delete;

  // Path of the URL's entry, which becomes the most recently used; "" when
  // there is none and create is false. With create, a missing entry is made as
  // an empty file (store of no bytes). Does not check that the file exists.
  std::string lookup(const char* url, bool create);
  // Writes the bytes as the URL's local copy (replacing any old entry of the
  // URL), registers it as the most recently used entry and trims. The entry
  // just stored is never evicted by this trim, even when it alone exceeds the
  // limit. Throws filesystem_error when the file cannot be written (nothing is
  // registered then, no partial file stays and an old copy stays as it was),
  // and the error of checkRoomFor(key, size) before anything is written for
  // a thumbnail over kThumbnailCap.
  // The bytes reach the disk on the sync thread, as a download's do.
  std::string store(const char* url, const char* begin, const char* end);
  // Removes the URL's entry and its file and saves the index; false when it
  // had none. Explicit: also for an entry marked in use. A partial file being
  // written for the URL is dropped as well: its commit will fail (the copy
  // was declared out of date while it was being made).
  bool remove(const char* url);
  // Takes the current size of the entry's file into the total and trims (which
  // saves the index); the entry keeps its place. Failures are logged and
  // ignored.
  void touch(const char* url);
  // touch() for an entry that is still growing (a running download, touched
  // after every chunk): the total and the trimming are the same, but the index
  // is written only when the trim evicted something. Until the owner's final
  // touch() the index on disk may record an older size of this entry, and
  // only that.
  void touchGrowing(const char* url);
  // Something (file or folder) exists at the URL's path; the list is not read.
  bool contains(const char* url) const;
  // The URL's local path; createParents makes its parent folders (0700).
  std::string pathFor(const char* url, bool createParents) const;

  // --- Files being written (a running download) ---------------------------
  // A new empty private partial file for the URL, registered until committed
  // or discarded; returns its path. Throws filesystem_error when it cannot be
  // made.
  std::string beginPartial(const char* url);
  // Takes note of the partial file's current size. It takes no room from
  // the entries and evicts nothing (see commitPartial). Every kWritebackStep
  // bytes it also starts the writing of the new bytes to the disk (without
  // waiting for it), so that the flush on the sync thread finds little left
  // to write. Failures are logged and ignored.
  void growPartial(const std::string& partial);
  static constexpr std::uint64_t kWritebackStep = std::uint64_t(8) << 20;
  // Makes the partial file the URL's copy: renames it over the URL's path
  // (the old copy is replaced at that moment, never before), registers it as
  // the URL's most recently used entry, evicts least recently used entries
  // not in use while the total exceeds the limit (never this one), hands it
  // to the sync thread and returns the path. The copy is whole and usable
  // then; the index lists it once the sync thread has flushed it. On failure
  // the partial file is deleted, the old copy (if any) stays, nothing is
  // evicted, and it throws: std::runtime_error "The downloaded file could
  // not be kept" when remove() dropped the URL meanwhile, the error of
  // checkRoomFor when the file is larger than the limit, filesystem_error
  // when the file cannot be put in place (also when another spelling of the
  // URL holds that file in use). With evicted, the entries this commit
  // evicted to make room are appended to it, least recently used first
  // (never the URL's own old copy, which the new one replaces).
  std::string commitPartial(const char* url, const std::string& partial, EvictedCopies* evicted = nullptr);
  // Deletes the partial file (a download that failed or was cancelled).
  // Never throws.
  void discardPartial(const std::string& partial) noexcept;

  // Marks the URL's entry as in use (a running download): trimming never
  // evicts it until each mark is released. Marks are counted and kept by key,
  // so a mark may be set before the entry exists.
  void retain(const char* url);
  void release(const char* url);

  // Throws boost::system::system_error (errc::file_too_large) saying so,
  // with both sizes, when a file of size bytes is larger than the limit: the
  // cache could never keep it.
  void checkRoomFor(std::uint64_t size) const;
  // The same for what the URL's entry would be: the limit for a download,
  // kThumbnailCap for a thumbnail.
  void checkRoomFor(const char* url, std::uint64_t size) const;

  // A thumbnail's bytes at most: a thumbnail is at most 160 x 160 pixels, a
  // JPEG of a few KiB; at the highest quality, with metadata, still well
  // below this.
  static constexpr std::uint64_t kThumbnailCap = std::uint64_t(256) << 10;
  // All thumbnails together at most: some 1,600 thumbnails of a usual 10 KiB,
  // at least 64 at the cap.
  static constexpr std::uint64_t kThumbnailRoom = std::uint64_t(16) << 20;
  // Whether the URL (or key) names a thumbnail.
  static bool isThumbnail(const std::string& url);

  // Returns once every copy put in place before the call has been flushed
  // and is listed in the index on disk (or has left the cache meanwhile).
  // Must not be called while holding the cache's lock (a slot, a hook).
  void waitUntilSynced();
  // For tests: runs on the sync thread before each file's flush, with the
  // file's path.
  void setBeforeSync(std::function<void(const std::string& path)> hook);

  // Deletes every copy (the cache's own folders) and writes the index of an
  // empty cache; files the cache did not make stay.
  void clear();
  // Evicts least recently used entries not in use while the total exceeds the
  // limit, then saves the index.
  void trim();
  // Re-reads the index from the folder, drops entries whose file is gone,
  // carries the mark of bytes not yet on the disk, or whose path does not
  // belong to their key, and deletes the unlisted files it made (partial
  // files and marked copies a crash left behind among them; see above).
  // Copies of this run that
  // wait for the sync thread stay entries. An index that is missing
  // (in a folder that is not empty), unreadable, or that the check before
  // reading refuses (counts or lengths beyond what its size can hold, a
  // layout it does not know) is logged and rebuilt from the files: every
  // regular file at a place a key can name, without the mark, becomes an
  // entry, least recently modified first, and the new index is saved.
  // Throws only when the folder cannot be made.
  void load();
  // Writes the index to a temporary file and renames it over ".meta.cache":
  // an interrupted save leaves the previous index whole. Copies waiting for
  // the sync thread are left out. Failures are logged.
  void save();

  // The URL with the password of its user information removed; not decoded.
  static std::string cacheKey(const char* url);
  // The URL under which the thumbnail that device's media server serves for
  // resourceUrl (a URL of the server's reply) is kept: the kind, the device
  // (its key) and what the media client requests of it (the resource URL
  // after its host, as sent). Never the resource URL itself: the server
  // writes any host into it, while the request goes to the device. "" for
  // an empty device or a URL the media client does not fetch.
  static std::string thumbnailUrl(const std::string& device, const std::string& resourceUrl);
  // Whether key is one that thumbnailUrl gives for that device (a key kept
  // elsewhere, such as a stored listing's, is checked with it before use).
  static bool isThumbnailOf(const std::string& device, const std::string& key);
  static const char kThumbnailScheme[];  // "thumbnail"

  const std::string& directory() const { return m_directory; }
  // Sum of the entries' sizes (downloads and thumbnails); files being
  // written are not in it.
  std::uint64_t total() const;
  // Sum of the thumbnails' sizes alone.
  std::uint64_t thumbnailTotal() const;
  // The longest file name the folder's file system takes, in bytes.
  std::size_t nameMax() const { return m_nameMax; }

  // Size limit in bytes (megabytes << 20).
  std::atomic<std::uint64_t> limit;

 private:
  // A file being written: the key it is for, its size as last seen, where
  // the bytes not yet sent on their way to the disk begin, whether remove()
  // dropped its URL meanwhile, and whether it carries the mark (else it is
  // flushed before its rename).
  struct Partial {
    std::string key;
    std::uint64_t size = 0;
    std::uint64_t unwritten = 0;
    bool dropped = false;
    bool marked = false;
  };
  // An entry whose file waits for the sync thread.
  struct Unsynced {
    std::string key;
    file_cache_detail::FileIdentity identity;
    // Which copy put in place this is. The flush's report is matched by it,
    // not by the file's identity: a file system hands a freed inode number
    // to the next new file, so a later copy under the same name can carry
    // the identity of one whose report is still on its way.
    std::uint64_t copy = 0;
  };

  Entries::iterator find(const std::string& key);
  Entries::iterator findUrl(const std::string& key);
  Entries::iterator findPath(const boost::filesystem::path& path);
  bool evict(Entries::iterator it);
  void forget(Entries::iterator it);
  file_cache_detail::NewFile newPartialFile();
  std::string adopt(const std::string& key, const boost::filesystem::path& partial,
                    const boost::filesystem::path& path, bool marked, EvictedCopies* evicted = nullptr);
  void recordSynced(const std::vector<file_cache_detail::SyncWorker::Done>& done);
  void keepUnsynced();
  bool resize(const char* url);
  void trimKeeping(const std::string& keptKey);
  bool evictOverLimit(const std::string& keptKey, EvictedCopies* evicted = nullptr);
  bool inUse(const std::string& key) const;
  boost::filesystem::path pathForKey(const std::string& key) const;
  bool placeOfKey(const std::string& key, boost::filesystem::path& path) const;
  bool placeOfRelative(const std::string& relative, boost::filesystem::path& path) const;
  std::uint64_t& totalOf(const std::string& key);
  bool trimThumbnails();
  // "thumbnail://<device, encoded>/": where that device's thumbnail keys start.
  static std::string thumbnailsOf(const std::string& device);
  void ensureOwnDirectory() const;
  bool readIndex(Entries& stored, std::string& why);
  void keepListed(Entries& stored);
  void reindex();
  std::set<boost::filesystem::path> placesListed(const Entries& stored) const;
  std::set<std::string> ownFolders() const;
  static const char* madeByTheCache(const boost::filesystem::path& relative, bool listed,
                                    const std::set<std::string>& own);
  void scanForUnlisted(const std::set<boost::filesystem::path>& listed = {});
  std::string storeLocked(const char* url, const char* begin, const char* end);

  mutable boost::recursive_mutex m_mutex;
  const std::string m_directory;
  // Set once by the constructor, before anything else uses them.
  std::size_t m_nameMax = 255;
  std::size_t m_pathMax = 4096;
  std::uint64_t m_total = 0;                       // the entries that are not thumbnails
  std::uint64_t m_thumbnailTotal = 0;              // the thumbnails
  Entries m_entries;                               // least recently used first
  std::set<boost::filesystem::path> m_index;       // paths of m_entries
  std::map<std::string, int> m_inUse;              // key -> number of marks
  std::map<boost::filesystem::path, Partial> m_partials;  // not counted in m_total
  std::map<boost::filesystem::path, Unsynced> m_unsynced;  // entries the index leaves out
  std::uint64_t m_copies = 0;  // copies ever handed to the sync thread (Unsynced::copy)
  // Last: it goes first, while what its reports touch is still there.
  file_cache_detail::SyncWorker m_sync;
};

namespace com_tobrant {
using ::FileCache;
}  // namespace com_tobrant
