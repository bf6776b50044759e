#pragma once

#include <map>
#include <string>

namespace halvio::http_detail {

// Orders header names by ASCII letters compared without regard to case, every
// other byte by its value, so "Accept" < "content-type" < "Cookie".
struct ci_less {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Request or response headers: one value per name, looked up and ordered
// without regard to case; assigning to "cookie" replaces "Cookie".
using header_map = std::map<std::string, std::string, ci_less>;

}  // namespace halvio::http_detail
