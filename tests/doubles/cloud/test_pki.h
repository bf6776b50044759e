#pragma once

#include <string>
#include <vector>

namespace halvio::test {

// Key and certificate files made at test time with OpenSSL (EC P-256).
struct TestCertificate {
  std::string certFile;
  std::string keyFile;
};

// A CA made at test time, written as PEM files into a folder, that issues
// server certificates for the doubles.
class TestCa {
 public:
  // Makes the CA key and self-signed certificate "<dir>/<name>-ca.pem".
  TestCa(const std::string& dir, const std::string& name = "halvio-test");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // The CA certificate file a client trusts.
  const std::string& caFile() const { return caFile_; }
  // A server certificate for the subject alternative names, each "IP:1.2.3.4"
  // or "DNS:name", written as "<dir>/<name>.pem" and "<dir>/<name>.key",
  // valid for validDays from an hour ago; a negative number gives one that
  // expired that many days ago.
  TestCertificate issue(const std::string& name, const std::vector<std::string>& altNames,
                        int validDays = 30) const;

 private:
  struct Keys;
  Keys* keys_;
  std::string dir_;
  std::string caFile_;
};

// A server certificate signed by its own key (no CA), for the alternative
// names, written as "<dir>/<name>.pem" and "<dir>/<name>.key".
TestCertificate selfSignedCertificate(const std::string& dir, const std::string& name,
                                      const std::vector<std::string>& altNames);

}  // namespace halvio::test
