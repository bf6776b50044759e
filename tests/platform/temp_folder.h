#pragma once

#include <stdlib.h>

#include <string>

#include <boost/filesystem.hpp>

namespace halvio::test {

// A folder of its own for one test, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/halvio-platform-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    m_path = dir ? dir : "";
  }
  ~TempFolder() {
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace halvio::test
