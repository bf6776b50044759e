#pragma once

#include <stdexcept>
#include <string>

// Thrown by the cloud client before it sends anything once sign-out has
// cancelled it; callers treat it like any other failed request.
class operation_cancelled : public std::runtime_error {
 public:
  operation_cancelled() : std::runtime_error("Operation cancelled") {}
};

// An error reply of the cloud service or of a device's management daemon; the
// message is the reply's cause text (possibly empty).
class znl_error : public std::runtime_error {
 public:
  explicit znl_error(const std::string& cause) : std::runtime_error(cause) {}
};
