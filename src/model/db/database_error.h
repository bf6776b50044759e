#pragma once

#include <stdexcept>
#include <string>

namespace sqlite3pp {

// The one failure type of the SQLite layer. The message is SQLite's own error
// text for the failed call (sqlite3_errmsg), or a short description where the
// layer detects the fault itself; code() is SQLite's primary result code of
// the call (SQLITE_CORRUPT, SQLITE_NOTADB, ...), 0 where the layer found the
// fault itself.
class database_error : public std::runtime_error {
 public:
  explicit database_error(const std::string& message, int code = 0)
      : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

}  // namespace sqlite3pp
