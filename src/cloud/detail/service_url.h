#pragma once

#include <string>

namespace halvio::cloud_detail {

// The URL of a request to the service: its base address and the request's
// path joined with exactly one slash, whatever slashes either side brings. A
// base with a path of its own keeps it ("https://h/api/" and "/auth/x" give
// "https://h/api/auth/x"); the slashes of "scheme://" are never taken.
std::string serviceUrl(const std::string& base, const std::string& path);

}  // namespace halvio::cloud_detail
