#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "cloud/cloud_settings.h"
#include "doubles/cloud/cloud_service_double.h"
#include "doubles/cloud/test_pki.h"

namespace halvio::test {

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (boost::filesystem::temp_directory_path() / "halvio-cloud-XXXXXX").string();
    path_ = mkdtemp(&pattern[0]) ? pattern : throw std::runtime_error("mkdtemp");
  }
  ~TempDir() {
    boost::system::error_code ignored;
    boost::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A CA and a server certificate for 127.0.0.1, and the cloud double over TLS
// with them; settings() points a client at it with a short time limit.
struct CloudBed {
  TempDir dir;
  TestCa ca{dir.path()};
  TestCertificate cert = ca.issue("cloud", {"IP:127.0.0.1"});
  std::unique_ptr<CloudServiceDouble> service;

  CloudBed() {
    CloudServiceDouble::Options options;
    options.certFile = cert.certFile;
    options.keyFile = cert.keyFile;
    service.reset(new CloudServiceDouble(options));
  }

  CloudSettings settings() const {
    CloudSettings s;
    s.baseUrl = service->baseUrl();
    s.caFile = ca.caFile();
    s.timeout = std::chrono::milliseconds(2000);
    return s;
  }
};

// levels nested "<x>" elements, closed again.
inline std::string nestedElements(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += "<x>";
  for (std::size_t i = 0; i < levels; ++i) text += "</x>";
  return text;
}

}  // namespace halvio::test
