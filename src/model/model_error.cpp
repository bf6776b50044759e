/*
 * Builds the errors for failed sign-ins and sign-outs: type and code select a localised text,
 * except that cloud failures other than a 401 carry their cause inside the message.
 */
#include "model/model_error.h"

#include <utility>

#include "platform/localized.h"

ModelError::ModelError(std::int64_t code, std::int32_t type, std::string cause)
    : std::runtime_error(loginErrorText(type, code)), m_type(type), m_code(code), m_cause(std::move(cause)) {}

ModelError::ModelError(std::int64_t code, std::int32_t type, std::string cause, const std::string& message)
    : std::runtime_error(message), m_type(type), m_code(code), m_cause(std::move(cause)) {}

ModelError cloudSignInError(int refusalStatus, const std::string& cause, bool offline) {
  if (refusalStatus == 401) return ModelError(-1, 2, cause);
  std::string message = halvio::localizedString(offline ? "CLOUD_UNREACHABLE" : "CLOUD_SIGN_IN_FAILED");
  // The cause is inserted as plain text, not used as a format, so a percent sign in it is
  // harmless: "Failed: %s" with "timeout" gives "Failed: timeout".
  const std::size_t at = message.find("%s");
  const std::string what = cause.empty() ? std::string("no reason given") : cause;
  if (at != std::string::npos) {
    message.replace(at, 2, what);
  } else {
    // A translation without the placeholder still shows the cause, after a space.
    message += " " + what;
  }
  return ModelError(-1, 2, cause, message);
}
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
