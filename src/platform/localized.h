#pragma once

#include <string>

namespace halvio {

// The application's string table: the English text of a localisation key
// ("INVALID_CREDENTIALS"). A key missing from the table is returned as is.
std::string localizedString(const std::string& key);

}  // namespace halvio
