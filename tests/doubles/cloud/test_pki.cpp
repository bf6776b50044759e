/*
 * Makes EC P-256 keys and X.509 certificates with OpenSSL and writes them as PEM files for TLS
 * tests. The certificates share one path: newCertificate() fills in the common fields, then the
 * issuer and extensions are set, and signing comes last because the signature covers all of them.
 * TestCa keeps its key and certificate in memory to sign what issue() makes, while
 * selfSignedCertificate() needs no CA.
 */
#include "doubles/cloud/test_pki.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace halvio::test {
namespace {

// The caller owns the key and must free it.
EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("test key");
  return key;
}

// The context supplies what some values are derived from: "hash" is computed from the subject's
// public key, so that key must be set beforehand. X509_add_ext stores a copy, hence the free here.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
  if (!extension) throw std::runtime_error("test certificate extension");
  X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
}

// Returns an unsigned certificate without an issuer; the caller adds both and frees it.
X509* newCertificate(EVP_PKEY* key, const std::string& commonName, long serial, int validDays = 30) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // A negative number of days: valid for a day that ended validDays ago.
  X509_gmtime_adj(X509_getm_notBefore(cert), validDays > 0 ? -3600 : 86400L * (validDays - 1));
  // With 30 days the certificate runs from an hour ago to 30 days ahead; with -3 it ran from four
  // days ago to three days ago.
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * validDays);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  return cert;
}

void writeCertificate(const std::string& path, X509* cert) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) throw std::runtime_error("cannot write " + path);
  PEM_write_X509(file, cert);
  std::fclose(file);
}

// No cipher or passphrase is given, so the key is written unencrypted and loads without a prompt.
void writeKey(const std::string& path, EVP_PKEY* key) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) throw std::runtime_error("cannot write " + path);
  PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(file);
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// The folder must exist, since opening the file does not create it.
TestCa::TestCa(const std::string& dir, const std::string& name) : keys_(new Keys), dir_(dir) {
  keys_->key = newKey();
  keys_->cert = newCertificate(keys_->key, name + " CA", 1);
  // Issuer and subject are the same name, which makes this a root.
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  addExtension(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExtension(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  X509_sign(keys_->cert, keys_->key, EVP_sha256());
  caFile_ = dir + "/" + name + "-ca.pem";
  writeCertificate(caFile_, keys_->cert);
}

TestCa::~TestCa() { delete keys_; }

TestCertificate TestCa::issue(const std::string& name, const std::vector<std::string>& altNames,
                              int validDays) const {
  // Shared by all TestCa objects in the process and atomic, so serial numbers differ even across
  // threads; the first is 101.
  static std::atomic<long> serial{100};
  EVP_PKEY* key = newKey();
  X509* cert = newCertificate(key, name, ++serial, validDays);
  // Must equal the CA's subject, because clients find the issuer by this name.
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  std::string sans;
  for (const std::string& alt : altNames) sans += (sans.empty() ? "" : ",") + alt;
  if (!sans.empty()) addExtension(cert, keys_->cert, NID_subject_alt_name, sans);
  addExtension(cert, keys_->cert, NID_basic_constraints, "CA:FALSE");
  addExtension(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  X509_sign(cert, keys_->key, EVP_sha256());
  // The paths depend only on the folder and name, so issuing the same name again overwrites the
  // earlier pair.
  TestCertificate files{dir_ + "/" + name + ".pem", dir_ + "/" + name + ".key"};
  writeCertificate(files.certFile, cert);
  writeKey(files.keyFile, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

TestCertificate selfSignedCertificate(const std::string& dir, const std::string& name,
                                      const std::vector<std::string>& altNames) {
  EVP_PKEY* key = newKey();
  X509* cert = newCertificate(key, name, 7);
  // Names itself as issuer and is signed with its own key below, so it does not chain to any
  // TestCa.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  std::string sans;
  for (const std::string& alt : altNames) sans += (sans.empty() ? "" : ",") + alt;
  if (!sans.empty()) addExtension(cert, cert, NID_subject_alt_name, sans);
  addExtension(cert, cert, NID_basic_constraints, "CA:FALSE");
  X509_sign(cert, key, EVP_sha256());
  TestCertificate files{dir + "/" + name + ".pem", dir + "/" + name + ".key"};
  writeCertificate(files.certFile, cert);
  writeKey(files.keyFile, key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return files;
}

}  // namespace halvio::test
