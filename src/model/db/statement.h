#pragma once

#include <iterator>
#include <string>
#include <string_view>

#include "model/db/database.h"

struct sqlite3_stmt;

namespace sqlite3pp {

// One prepared statement. Preparing happens in the constructor and throws
// database_error (SQLite's message) when the text does not compile. Values are
// always bound, never pasted into the text: parameters are named (":name"); a
// name that does not occur in the statement binds nothing.
//
// Failures surface where they happen: execute() and every step throw
// database_error; the destructor only finalises and never throws.
// A statement belongs to the thread that uses it; it must not outlive its
// database.
class statement {
 public:
  statement(database& db, const std::string& sql);
  virtual ~statement();
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  statement& bind(const char* name, const std::string& value);
  statement& bind(const char* name, int value);
  statement& bind(const char* name, long long value);
  statement& bind_null(const char* name);

  // Runs the statement to its end, discarding any rows; throws database_error
  // when a step fails. May be called again after reset().
  void execute();
  // Back to the start; bound values stay.
  void reset();

 protected:
  // One step: true with a row, false at the end (the statement is then reset,
  // so a further step starts over); throws on failure.
  bool step();
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  int index_of(const char* name) const;
  void check_bind(int rc);

  database& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A statement that yields rows. Iterate with next() and current(), or with a
// range-for over the query. A query that is left before its end keeps a read
// lock on the file until reset() or destruction: reset it before writing.
class query : public statement {
 public:
  // A view of the current row; valid until the next step.
  class row {
   public:
    explicit row(sqlite3_stmt* stmt) : stmt_(stmt) {}
    bool is_null(int column) const;
    // Typed reads: int, long long, bool, std::string. NULL reads as 0, false
    // or an empty string.
    template <class T>
    T get(int column) const;
    // The column's text without a copy (NULL: empty); valid until the next
    // step or read of that column as another type.
    std::string_view text(int column) const;

   private:
    sqlite3_stmt* stmt_;
  };

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = row;
    using difference_type = std::ptrdiff_t;
    using pointer = const row*;
    using reference = row;

    iterator() = default;
    explicit iterator(query* q);
    row operator*() const;
    iterator& operator++();
    bool operator==(const iterator& other) const { return q_ == other.q_; }
    bool operator!=(const iterator& other) const { return q_ != other.q_; }

   private:
    query* q_ = nullptr;
  };

  query(database& db, const std::string& sql) : statement(db, sql) {}

  // Steps to the next row: true when there is one, false at the end; throws
  // database_error when a step yields neither.
  bool next() { return step(); }
  row current() const { return row(handle()); }
  int column_count() const;

  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }
};

template <>
int query::row::get<int>(int column) const;
template <>
long long query::row::get<long long>(int column) const;
template <>
bool query::row::get<bool>(int column) const;
template <>
std::string query::row::get<std::string>(int column) const;

}  // namespace sqlite3pp
