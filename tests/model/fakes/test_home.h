#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <boost/filesystem.hpp>

#include "model/model.h"

namespace halvio {
namespace test {

// A private HALVIO_HOME for one test: its own database and caches, reached
// through a link of the user's own (as many users' data folders are). The
// process-wide Model is released when the test ends, before the folder goes.
class TestHome {
 public:
  TestHome() {
    char pattern[] = "/tmp/halvio-model-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    m_folder = dir ? dir : "";
    m_path = m_folder + "/home";
    const std::string target = m_folder + "/home-target";
    if (!dir || ::mkdir(target.c_str(), 0700) != 0 || ::symlink("home-target", m_path.c_str()) != 0) m_path = m_folder;
    ::setenv("HALVIO_HOME", m_path.c_str(), 1);
  }
  ~TestHome() {
    Model::destroyInstance();
    boost::system::error_code ec;
    boost::filesystem::remove_all(m_folder, ec);
  }
  TestHome(const TestHome&) = delete;
  TestHome& operator=(const TestHome&) = delete;

  // HALVIO_HOME: the link.
  const std::string& path() const { return m_path; }

 private:
  std::string m_folder;
  std::string m_path;
};

}  // namespace test
}  // namespace halvio
