#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include "model/db/database.h"
#include "model/db/photo_record.h"
#include "model/file_set.h"

class Device;
class Share;
class File;

// The local database "halvio.db": the offline catalogue (devices, shares, folder
// listings) and the per-user settings (active user, backup folder, cellular
// flag, uploaded photos). The only way any code reaches that file.
//
// One object is one SQLite connection. Constructing it opens the file (created
// 0600 when missing), waits for other connections' locks up to a time-out,
// switches foreign keys on and brings the schema to version 22; a newer schema
// is used as it is. Destroying it closes the connection.
//
// Threads: one object may be used from several threads; every public operation
// holds the object's recursive mutex for its whole run, so operations on one
// object never interleave. Different objects on the same file are serialised by
// SQLite's file locks: a statement that meets another connection's lock waits
// (sleeping between retries) up to the busy time-out, then fails.
//
// Errors: operations documented as "throws" raise sqlite3pp::database_error
// with SQLite's message where the failing statement runs; those documented as
// "ignores failures" catch it and log. Every value is bound to its statement,
// never pasted into the SQL text.
class DbHelper {
 public:
  static constexpr int kSchemaVersion = 22;

  // Opens "halvio.db" in directory (null: databaseDirectory()). A damaged
  // file (SQLite finds it is no database or malformed, here or earlier in
  // this run) is moved aside as "halvio.db.damaged-<time>", logged, and a
  // fresh database is made in its place. Throws sqlite3pp::database_error
  // when the file cannot be opened or its schema cannot be brought up to
  // date (the file is then left as it was).
  explicit DbHelper(const char* directory = nullptr,
                    std::chrono::milliseconds busyTimeout = sqlite3pp::database::kDefaultBusyTimeout);
  ~DbHelper();
  DbHelper(const DbHelper&) = delete;
  DbHelper& operator=(const DbHelper&) = delete;

  // --- Users, backup settings, uploaded photos ---------------------------------
  // _ID of the active user row, -1 when none (when several are active the one
  // read last counts). The out strings (either may be null) receive its
  // sign-in name and account name; with no active row they keep what they held.
  // Throws.
  int getActiveUser(std::string* signIn = nullptr, std::string* account = nullptr);
  bool hasActiveUser();
  // Makes the account's row the only active one, creating it when missing.
  // Call it only for an account the service has accepted. The account's row
  // is the one that bears its account name (a row known only by it, from an
  // older schema, takes the sign-in name), else the one of the sign-in name
  // unless that row bears another account's name (it then gives up the
  // sign-in name and keeps its settings and records). An account name not
  // known (empty) is stored as NULL and fills in later; a row from before
  // with an empty name counts as not knowing it. Writes nothing when the row
  // is already the only active one with both names. Returns true when the
  // active row changed because a new row was made: the stored devices
  // belonged to someone else and are deleted.
  // Ignores a failure that undoes only its statement; throws (SQLite's
  // message, nothing changed) when one undid the whole change, as a full
  // disk or an I/O error does, and when a read or the commit fails.
  bool setActiveUser(const std::string& signIn, const std::string& account);
  // No row active. Ignores failures.
  void clearActiveUser();
  // url null stores NULL; signIn null does nothing. Ignores failures.
  void setBackupUrl(const char* url, const char* signIn);
  // "" when signIn is null, the user has no row or no folder. Throws.
  std::string getBackupUrl(const char* signIn);
  void setUseCellularData(bool useCell, const char* signIn);
  bool getUseCellularData(const char* signIn);
  // Empties and fills photos with the stored photos (onlyActiveUser: those the
  // active user uploaded), with their size and write time (0 where none is
  // stored). Rows with no name or no readable date are skipped. Throws.
  void getUploadedPhotos(PhotoRecords& photos, bool onlyActiveUser);
  // Records one upload of the photo by the active user (the photo row is made
  // when missing), in one transaction, with the size and write time sent
  // (a record that knows them replaces those of the row; 0 leaves them).
  // Throws, nothing stored; with no active user the link is refused (foreign
  // key) and the photo row is not kept. Its statements are prepared once per
  // object, so that a backup of thousands of photos compiles none per photo.
  void addUploadedPhoto(const PhotoRecord& record);
  // The records of several photos in one commit (one wait for the disk),
  // all or nothing, each as addUploadedPhoto stores it.
  void addUploadedPhotos(const std::vector<PhotoRecord>& records);

  // --- Offline catalogue ------------------------------------------------------
  // Empties and fills devices with the stored devices (no address; the access
  // time minus infinity when never listed). Throws.
  void getDevices(std::vector<boost::shared_ptr<Device>>& devices);
  // Makes the stored device list equal to devices: devices no longer listed go
  // (with their shares and listings), the others are updated or inserted, each
  // keeping its row. Throws; rows written before a failure stay.
  void saveDevices(const std::vector<boost::shared_ptr<Device>>& devices);
  void insertDevice(Device& device);  // throws
  void updateDevice(Device& device);  // throws; nothing when not stored
  void deleteDevice(const std::string& deviceId);  // ignores failures
  void deleteAllDevices();                         // ignores failures

  // Empties and fills shares with the device's stored shares. Throws.
  void getShares(Device* device, boost::ptr_vector<Share>& shares);
  // Synchronises the stored shares of the device with the fresh list (by name):
  // stored credentials win over the fresh ones, ids are kept; then stamps the
  // device's access time. Throws; rows written before a failure stay. A
  // device without a stored row throws ("the device ID is not stored") before
  // anything is written.
  void saveShares(Device* device, boost::ptr_vector<Share>& shares);
  void insertShare(Share& share);  // throws (also for a device not stored)
  void updateShare(Share& share);  // throws
  void deleteShare(int shareId);   // ignores failures

  // Empties and fills files with the stored listing of a folder (parentId 0:
  // the top level of the share). Throws.
  void getFiles(Device* device, int shareId, int parentId, FileSet& files);
  // Synchronises the stored listing of a folder with the fresh one, all or
  // nothing, in one transaction: entries keep their ids (set on the fresh
  // ones), only rows that differ are written, new entries are inserted and
  // stored entries the listing no longer has (or a second row of one kind
  // and name) are deleted. The downloaded copy of an entry whose size or
  // write time changed leaves the file cache (by the fresh entry's URL), and
  // so does that of a stored file the fresh listing no longer has (by
  // folderUrl, the URL of the listed folder, and the entry's name; the stored
  // rows keep no URL): a later file of the same name must not pass for
  // downloaded with the old bytes. Then stamps the folder's (or share's)
  // access time. Throws after rolling back; copies removed before stay
  // removed. Without the share's row (parentId 0) or the folder's own row in
  // that share, throws before anything is written or removed.
  // Thumbnails: paired says the listing was paired with the media server's
  // objects, and each entry's thumbnailKey() is stored as it is (none:
  // NULL). Unpaired, an entry without a key whose size and write time are
  // the stored ones takes the stored key (set on it) and keeps it stored.
  void saveFiles(Device* device, int shareId, int parentId, const std::string& folderUrl, FileSet& files,
                 bool paired = true);
  void insertFile(File& file);                      // throws
  void updateFile(File& stored, File& fresh);       // throws
  void deleteFile(File& file);                      // ignores failures; removes the copy of file.url()

  // The underlying connection, for tests and tools that inspect the file.
  sqlite3pp::database& connection() { return m_db; }

 private:
  void open(const std::string& path, std::chrono::milliseconds busyTimeout);
  void openFile(const std::string& path, std::chrono::milliseconds busyTimeout);
  static void recoverDamaged(const std::string& path, const std::string& why);
  int getVersion();
  void bringSchemaUpToDate();
  void createTables();
  void upgrade(int version);
  void dropTables();
  void dropTable(const char* table);
  void createMissingTables();
  void setCurrentVersion();
  void migratePhotosToUsers();
  void addBackupColumns();
  void addSsoUserColumn();
  void addThumbnailColumn();
  void addPhotoVersionColumn();
  void addSerialColumn();
  bool tableExists(const char* table);
  bool columnExists(const char* table, const char* column);
  void executeIgnoringFailure(const char* what, const std::string& sql);

  mutable boost::recursive_mutex m_mutex;  // serialises every public operation
  sqlite3pp::database m_db;
  bool m_fakeUserPending = false;  // set by the version-15 migration of this object
  // The statements of addUploadedPhoto, prepared on its first call; after
  // m_db, so that they are finalised before the connection closes.
  struct PhotoStatements;
  std::unique_ptr<PhotoStatements> m_photoStatements;
};

// The Documents folder where "halvio.db" lives, after moving a file left in the
// Caches folder there (only when Documents has none) and making a read-only
// file writable again (0600).
std::string databaseDirectory();
