#pragma once

#include "model/db/database.h"

namespace sqlite3pp {

// A scope of work on one connection: the constructor runs "BEGIN" (or "BEGIN
// IMMEDIATE", which takes the write lock at once and so cannot meet a
// read-to-write deadlock), commit() runs "COMMIT". A transaction destroyed
// without a commit rolls back; the destructor never throws.
class transaction {
 public:
  explicit transaction(database& db, bool immediate = false);
  ~transaction();
  transaction(const transaction&) = delete;
  transaction& operator=(const transaction&) = delete;

  // Commits. When COMMIT fails the work is rolled back and database_error
  // (SQLite's message) is thrown: a failed commit is never reported as success.
  void commit();
  // Rolls back now; throws database_error when ROLLBACK fails.
  void rollback();

 private:
  database& db_;
  bool active_ = false;
};

}  // namespace sqlite3pp
