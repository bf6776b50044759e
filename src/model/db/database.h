#pragma once

#include <chrono>
#include <string>

struct sqlite3;

namespace sqlite3pp {

// One connection to an SQLite file. Owns the sqlite3 handle (closed by the
// destructor, which never throws). Not copyable.
//
// Threads: the handle is opened in SQLite's serialized mode, so the connection
// itself may be touched from several threads; a caller that runs several
// statements as one unit (a transaction, a read-modify-write) must serialise
// those units itself (DbHelper holds one mutex for that).
class database {
 public:
  // Time a statement waits for a lock held by another connection before it
  // fails with SQLITE_BUSY.
  static constexpr std::chrono::milliseconds kDefaultBusyTimeout{30000};

  database() = default;
  // Opens (creating when missing) the file at path; throws database_error.
  explicit database(const std::string& path);
  ~database();
  database(const database&) = delete;
  database& operator=(const database&) = delete;

  // Opens the file at path, closing a previous handle first. Returns SQLite's
  // result code (SQLITE_OK on success); on failure the error text stays
  // readable through error_msg() until the next call.
  int connect(const std::string& path);
  // Closes the handle; harmless when none is open.
  void disconnect() noexcept;

  // A statement that meets another connection's lock sleeps and retries until
  // the lock is gone or the time-out has passed, then fails with SQLITE_BUSY.
  // Zero: fail at once.
  void set_busy_timeout(std::chrono::milliseconds timeout);

  // Runs one or more statements without parameters; throws database_error.
  void execute(const std::string& sql);

  long long last_insert_rowid() const;
  int changes() const;
  std::string error_msg() const;
  bool is_open() const { return db_ != nullptr; }
  sqlite3* handle() const { return db_; }

  // Throws database_error with the connection's current error text and rc
  // (SQLite's result code of the failed call).
  [[noreturn]] void throw_error(int rc) const;
  // Every failure of a call on this connection passes here: a result that
  // says the file is damaged (SQLITE_CORRUPT, SQLITE_NOTADB) marks the file
  // (see file_marked_damaged).
  void note_result(int rc) const;

  // Whether a connection of this process has met damage in the file now at
  // path (the same file: a new file put there since is not marked).
  static bool file_marked_damaged(const std::string& path);
  // Forgets the mark of the file at path (call it before the file leaves
  // that place, so that no later file that reuses its inode seems marked).
  static void forget_damage(const std::string& path);
  // Whether rc says that the file is damaged.
  static bool is_damage(int rc);

 private:
  sqlite3* db_ = nullptr;
  std::string open_error_;
  int open_rc_ = 0;
  // The file this connection opened (device and inode), for the damage mark.
  unsigned long long dev_ = 0, ino_ = 0;
};

}  // namespace sqlite3pp
