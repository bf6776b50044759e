/*
 * Wraps SQLite's prepared statements: text is compiled once, values are bound by name, and rows
 * are pulled one step at a time. The constructor leaves a usable handle or throws, so the other
 * methods use it unchecked. Both execute() and the row iterator advance through step(), which
 * turns a failed step into database_error. Rows and iterators own nothing: they read the
 * statement's current row, so stepping changes what they show.
 */
#include "model/db/statement.h"

#include <sqlite3.h>

#include "model/db/database_error.h"

namespace sqlite3pp {

statement::statement(database& db, const std::string& sql) : db_(db) {
  if (!db.handle()) throw database_error("database is not open");
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.c_str(), static_cast<int>(sql.size() + 1), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    // Copied before the finalize, since later calls on the connection may replace its error text.
    std::string message = db.error_msg();
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    db.note_result(rc);
    throw database_error(message, rc);
  }
  // SQLite accepts text holding only blanks or comments and returns no statement for it.
  if (!stmt_) throw database_error("empty statement");
}

statement::~statement() { sqlite3_finalize(stmt_); }

int statement::index_of(const char* name) const { return sqlite3_bind_parameter_index(stmt_, name); }

void statement::check_bind(int rc) {
  if (rc != SQLITE_OK) db_.throw_error(rc);
}

statement& statement::bind(const char* name, const std::string& value) {
  // Parameter numbers start at 1, so 0 means the name does not occur. SQLITE_TRANSIENT makes
  // SQLite copy the bytes, so value may die before the step.
  if (int i = index_of(name))
    check_bind(sqlite3_bind_text(stmt_, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
  return *this;
}

statement& statement::bind(const char* name, int value) {
  if (int i = index_of(name)) check_bind(sqlite3_bind_int(stmt_, i, value));
  return *this;
}

statement& statement::bind(const char* name, long long value) {
  if (int i = index_of(name)) check_bind(sqlite3_bind_int64(stmt_, i, value));
  return *this;
}

statement& statement::bind_null(const char* name) {
  if (int i = index_of(name)) check_bind(sqlite3_bind_null(stmt_, i));
  return *this;
}

bool statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) {
    // Finished: reset at once so the statement's read lock is released before
    // the caller writes (a connection that keeps a read lock while it asks
    // for the write lock can deadlock with another writer).
    sqlite3_reset(stmt_);
    return false;
  }
  std::string message = db_.error_msg();
  // Leave the statement re-runnable; reset repeats the step's error code,
  // which is already reported here.
  sqlite3_reset(stmt_);
  db_.note_result(rc);
  throw database_error(message, rc);
}

void statement::execute() {
  while (step()) {
  }
  sqlite3_reset(stmt_);
}

void statement::reset() { sqlite3_reset(stmt_); }

int query::column_count() const { return sqlite3_column_count(handle()); }

bool query::row::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

template <>
int query::row::get<int>(int column) const {
  return sqlite3_column_int(stmt_, column);
}

template <>
long long query::row::get<long long>(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

template <>
bool query::row::get<bool>(int column) const {
  // Read as 64 bits: 4294967296 cut to its low 32 bits would be 0 and read as false.
  return sqlite3_column_int64(stmt_, column) != 0;
}

template <>
std::string query::row::get<std::string>(int column) const {
  // The text is fetched before its byte count, because fetching may convert the value and change
  // its length.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::string_view query::row::text(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (!text) return std::string_view();
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

// Takes the first step itself; with no rows it becomes equal to end() at once.
query::iterator::iterator(query* q) : q_(q) {
  if (q_ && !q_->next()) q_ = nullptr;
}

query::row query::iterator::operator*() const { return q_->current(); }

query::iterator& query::iterator::operator++() {
  // Dropping the query at the end matters: step() has reset it, so another step would run it again
  // from the first row.
  if (q_ && !q_->next()) q_ = nullptr;
  return *this;
}

}  // namespace sqlite3pp
