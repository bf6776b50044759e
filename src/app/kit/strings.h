#pragma once

#include <QString>

namespace halvio::kit {

// The localised text of a string-table key ("CANCEL"); the key itself when
// the table has none.
QString localized(const char* key);

}  // namespace halvio::kit
