#include "model/db/transaction.h"

#include <sqlite3.h>

#include "model/db/database_error.h"
#include "platform/log.h"

namespace sqlite3pp {

transaction::transaction(database& db, bool immediate) : db_(db) {
  db_.execute(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  active_ = true;
}

transaction::~transaction() {
  if (!active_) return;
  try {
    rollback();
  } catch (const std::exception& e) {
    HALVIO_LOG("Database rollback failed: " << halvio::quotedForLog(e.what()));
  }
}

void transaction::commit() {
  try {
    db_.execute("COMMIT");
    active_ = false;
  } catch (const database_error&) {
    // SQLite may keep the transaction open after a failed COMMIT (a busy
    // lock): undo it so the connection is not left inside it.
    if (db_.handle() && !sqlite3_get_autocommit(db_.handle())) {
      try {
        db_.execute("ROLLBACK");
      } catch (const database_error& e) {
        HALVIO_LOG("Database rollback after failed commit failed: " << halvio::quotedForLog(e.what()));
      }
    }
    active_ = false;
    throw;
  }
}

void transaction::rollback() {
  active_ = false;
  // An error inside the transaction may already have rolled it back
  // (SQLITE_FULL, SQLITE_IOERR...); ROLLBACK would then fail for nothing.
  if (db_.handle() && sqlite3_get_autocommit(db_.handle())) return;
  db_.execute("ROLLBACK");
}

}  // namespace sqlite3pp
