#pragma once

#include <string>
#include <vector>

namespace http {
namespace server {

// One header line of a request or reply, as it arrived or will be sent.
struct header {
  std::string name;
  std::string value;
};

// A request as the parser fills it. Headers keep their arrival order.
struct request {
  std::string method;
  std::string uri;
  int http_version_major = 0;
  int http_version_minor = 0;
  std::vector<header> headers;
};

}  // namespace server
}  // namespace http
