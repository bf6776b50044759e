/*
 * Turns the core's string-table lookup into toolkit text, read as UTF-8.
 */
#include "app/kit/strings.h"

#include "platform/localized.h"

namespace halvio::kit {

QString localized(const char* key) { return QString::fromStdString(halvio::localizedString(key)); }

}  // namespace halvio::kit
