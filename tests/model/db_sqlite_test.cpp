// The SQLite layer: statements with named parameters, typed rows, failures
// where they happen, transactions that never report a failed commit as done.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "model/db/database.h"
#include "model/db/database_error.h"
#include "model/db/statement.h"
#include "model/db/transaction.h"

namespace fs = boost::filesystem;
using sqlite3pp::database;
using sqlite3pp::database_error;
using sqlite3pp::query;
using sqlite3pp::statement;
using sqlite3pp::transaction;

namespace {

// Exercises the thin layer over SQLite that DbHelper's callers also see: binding by name, typed
// column reads, errors as exceptions, and transactions that end by commit or by scope. A statement
// is prepared on a database, bound, then executed; a query is stepped with next() before current()
// is read, or walked with a range-for. The fixture supplies one open connection with an empty
// table t in a temporary folder, and the tests judge the outcome by counting or reading rows back.
class SqliteLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::unique_path("h3-sqlite-%%%%-%%%%");
    fs::create_directories(dir_);
    db_.reset(new database((dir_ / "t.db").string()));
    db_->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER, big INTEGER)");
  }
  void TearDown() override {
    // Closes the connection before its file is deleted.
    db_.reset();
    fs::remove_all(dir_);
  }
  long long count(const std::string& table) {
    query q(*db_, "SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(q.next());
    return q.current().get<long long>(0);
  }

  fs::path dir_;
  std::unique_ptr<database> db_;
};

TEST_F(SqliteLayer, BindsNamedValuesAndReadsTypedColumns) {
  // Both kinds of quote would end a literal if this were pasted into the SQL; as a bound value it
  // must come back unchanged.
  const std::string quoted = "o'brien \" OR \"1\"=\"1";
  statement insert(*db_, "INSERT INTO t (name, n, big) VALUES (:name, :n, :big)");
  // bind returns the statement, which allows the chain. :absent is not in the SQL and must be
  // ignored without an error, and 5000000000 does not fit in 32 bits, so it needs the 64-bit path.
  insert.bind(":name", quoted).bind(":n", 42).bind(":big", 5000000000LL).bind(":absent", 7);
  insert.execute();
  EXPECT_EQ(db_->last_insert_rowid(), 1);
  statement nulls(*db_, "INSERT INTO t (name, n, big) VALUES (:name, :n, NULL)");
  nulls.bind(":name", std::string("second")).bind_null(":n");
  nulls.execute();

  query q(*db_, "SELECT name, n, big FROM t ORDER BY id");
  ASSERT_EQ(q.column_count(), 3);
  std::vector<std::string> names;
  int row = 0;
  for (query::row r : q) {
    names.push_back(r.get<std::string>(0));
    if (row == 0) {
      EXPECT_EQ(r.get<int>(1), 42);
      EXPECT_EQ(r.get<long long>(2), 5000000000LL);
      EXPECT_FALSE(r.is_null(1));
    } else {
      EXPECT_TRUE(r.is_null(1));
      // A NULL reads as 0, so a caller that must tell it from a stored 0 has to ask is_null first.
      EXPECT_EQ(r.get<int>(1), 0);
      EXPECT_EQ(r.get<long long>(2), 0);
    }
    ++row;
  }
  EXPECT_EQ(names, (std::vector<std::string>{quoted, "second"}));
}

TEST_F(SqliteLayer, TextWithZeroBytesRoundTrips) {
  // The length is given because construction from the literal alone would stop at the zero byte
  // and hold just "a".
  const std::string value("a\0b", 3);
  statement(*db_, "INSERT INTO t (name) VALUES (:name)").bind(":name", value).execute();
  query q(*db_, "SELECT name FROM t");
  ASSERT_TRUE(q.next());
  EXPECT_EQ(q.current().get<std::string>(0), value);
}

TEST_F(SqliteLayer, FailuresSurfaceWhereTheyHappen) {
  // Preparation.
  try {
    statement bad(*db_, "SELEKT nothing");
    FAIL() << "prepared a broken statement";
  } catch (const database_error& e) {
    EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos) << e.what();
  }
  // Execution: the constraint failure is thrown by execute(), and the
  // statement's destruction afterwards is quiet.
  statement(*db_, "INSERT INTO t (name) VALUES ('x')").execute();
  {
    statement dup(*db_, "INSERT INTO t (name) VALUES ('x')");
    EXPECT_THROW(dup.execute(), database_error);
  }
  EXPECT_EQ(count("t"), 1);
}

TEST_F(SqliteLayer, StatementCanRunAgainAfterReset) {
  statement insert(*db_, "INSERT INTO t (name) VALUES (:name)");
  for (const char* name : {"a", "b", "c"}) {
    insert.bind(":name", std::string(name));
    // Nothing here resets the statement between rounds, so execute() must leave it ready to take a
    // new value; SQLite refuses to bind to a statement that is still in progress.
    insert.execute();
  }
  EXPECT_EQ(count("t"), 3);
  query q(*db_, "SELECT name FROM t WHERE name = :name");
  q.bind(":name", std::string("b"));
  ASSERT_TRUE(q.next());
  EXPECT_FALSE(q.next());
  // Resetting rewinds the query but keeps its bound value, so the same row is found again without
  // another bind.
  q.reset();
  EXPECT_TRUE(q.next());
}

TEST_F(SqliteLayer, TransactionWithoutCommitRollsBack) {
  {
    // No commit follows, so the destructor at the end of the block has to roll back.
    transaction tx(*db_);
    statement(*db_, "INSERT INTO t (name) VALUES ('gone')").execute();
  }
  EXPECT_EQ(count("t"), 0);
  {
    transaction tx(*db_);
    statement(*db_, "INSERT INTO t (name) VALUES ('kept')").execute();
    tx.commit();
  }
  EXPECT_EQ(count("t"), 1);
}

TEST_F(SqliteLayer, FailedCommitRollsBackAndThrows) {
  // A deferred foreign key is checked at COMMIT: the commit fails.
  db_->execute("PRAGMA foreign_keys = ON");
  db_->execute("CREATE TABLE p (id INTEGER PRIMARY KEY)");
  db_->execute(
      "CREATE TABLE c (id INTEGER PRIMARY KEY, p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)");
  {
    transaction tx(*db_);
    // p has no row 99, yet INITIALLY DEFERRED lets the insert pass and puts the check off until
    // COMMIT.
    statement(*db_, "INSERT INTO c (p) VALUES (99)").execute();
    // This row breaks no rule itself. Its absence afterwards shows that the whole transaction was
    // undone, not just the orphan.
    statement(*db_, "INSERT INTO t (name) VALUES ('with orphan')").execute();
    // SQLite leaves the transaction open when COMMIT fails on a foreign key, so the rollback has
    // to be done explicitly; otherwise the BEGIN further down would fail.
    EXPECT_THROW(tx.commit(), database_error);
  }
  EXPECT_EQ(count("c"), 0);
  EXPECT_EQ(count("t"), 0);
  // The connection is out of the transaction: a new one can begin.
  transaction again(*db_);
  again.commit();
}

TEST(SqliteOpen, MissingFolderFailsWithSqliteMessage) {
  try {
    database db("/nonexistent-h3-folder/x/t.db");
    FAIL() << "opened a file in a missing folder";
  } catch (const database_error& e) {
    EXPECT_NE(std::string(e.what()).find("unable to open"), std::string::npos) << e.what();
  }
}

}  // namespace
