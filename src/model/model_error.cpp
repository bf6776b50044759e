#include "model/model_error.h"

#include <utility>

#include "platform/localized.h"

ModelError::ModelError(std::int64_t code, std::int32_t type, std::string cause)
    : std::runtime_error(loginErrorText(type, code)), m_type(type), m_code(code), m_cause(std::move(cause)) {}

std::string loginErrorText(std::int32_t type, std::int64_t code) {
  const char* key = nullptr;
  switch (type) {
    case 1:
      key = code == -2 ? "INVALID_CREDENTIALS" : "CANNOT_LOGIN_ERROR";
      break;
    case 2:
      key = "INVALID_CREDENTIALS";
      break;
    case 3:
      if (code == 0) key = "INVALID_CREDENTIALS";
      break;
    default:
      break;
  }
  return key ? halvio::localizedString(key) : std::string();
}
