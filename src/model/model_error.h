#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

// The Model's last sign-in or sign-out error (Model::Error). Types:
// 0 none, 1 peer-network sign-in failed (code: the manager's result),
// 2 cloud sign-in failed, 3 sign-in refused without asking the cloud service,
// 4 sign-out failed. The message is fixed at construction: loginErrorText,
// or the text given. cause() is what actually went wrong (the transport, TLS
// or database error, or the service's refusal), for a program to show beside
// the message; empty when nothing more is known.
class ModelError : public std::runtime_error {
 public:
  ModelError(std::int64_t code, std::int32_t type, std::string cause = std::string());
  ModelError(std::int64_t code, std::int32_t type, std::string cause, const std::string& message);

  std::int32_t type() const { return m_type; }
  std::int64_t code() const { return m_code; }
  const std::string& cause() const { return m_cause; }

 private:
  std::int32_t m_type;
  std::int64_t m_code;
  std::string m_cause;
};

// The localised message for an error type and code: "INVALID_CREDENTIALS" for
// type 1 with code -2, type 2, and type 3 with code 0; "CANNOT_LOGIN_ERROR" for
// type 1 with any other code; empty for everything else. Never fails.
std::string loginErrorText(std::int32_t type, std::int64_t code);

// The error of a cloud sign-in that failed (type 2, code -1). Only a refusal
// with HTTP status 401 means a wrong user name or password and carries that
// text ("INVALID_CREDENTIALS"); any other failure (the service not reached, a
// TLS failure, a reply that is not HTTP, another status) says what happened:
// "CLOUD_SIGN_IN_FAILED" with the cause. offline: the service was not reached
// and the offline view of the stored user follows ("CLOUD_UNREACHABLE" with the
// cause).
ModelError cloudSignInError(int refusalStatus, const std::string& cause, bool offline = false);
