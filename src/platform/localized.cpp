#include "platform/localized.h"

#include <map>

namespace halvio {

std::string localizedString(const std::string& key) {
  // Keys come from the core and the screens; add texts here as they appear.
  static const std::map<std::string, std::string> table = {
      {"INVALID_CREDENTIALS", "Invalid user name or password."},
      {"CANNOT_LOGIN_ERROR", "Cannot sign in. Please try again later."},
  };
  auto it = table.find(key);
  return it == table.end() ? key : it->second;
}

}  // namespace halvio
