#pragma once

// What the parts of DbHelper share inside the model's database code.

#include "model/db/database_error.h"
#include "model/db/statement.h"
#include "platform/log.h"

namespace db_detail {

// The user name under which the rows of nobody signed in are kept.
inline constexpr char kFakeUser[] = "##fake_user";

// Runs a write whose failure leaves its rows unchanged and is only logged.
inline void executeLogged(sqlite3pp::statement& st, const char* what) {
  try {
    st.execute();
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: " << what << " failed: " << e.what());
  }
}

}  // namespace db_detail
