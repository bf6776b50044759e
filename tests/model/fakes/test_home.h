#pragma once

#include <stdlib.h>

#include <string>

#include <boost/filesystem.hpp>

#include "model/model.h"

namespace halvio {
namespace test {

// A private HALVIO_HOME for one test: its own database and caches. The
// process-wide Model is released when the test ends, before the folder goes.
class TestHome {
 public:
  TestHome() {
    char pattern[] = "/tmp/halvio-model-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    m_path = dir ? dir : "";
    ::setenv("HALVIO_HOME", m_path.c_str(), 1);
  }
  ~TestHome() {
    Model::destroyInstance();
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_path, ec);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  const std::string& path() const { return m_path; }

 private:
  std::string m_path;
};

}  // namespace test
}  // namespace halvio
