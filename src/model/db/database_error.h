#pragma once

#include <stdexcept>
#include <string>

namespace sqlite3pp {

// The one failure type of the SQLite layer. The message is SQLite's own error
// text for the failed call (sqlite3_errmsg), or a short description where the
// layer detects the fault itself.
class database_error : public std::runtime_error {
 public:
  explicit database_error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace sqlite3pp
