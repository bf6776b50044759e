#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "doubles/cloud/test_pki.h"

struct soap;

namespace halvio::test {

// Double of the peer-network directory web service: a gSOAP server built
// from the service's interface header (so the wire format is gSOAP's own on
// both sides), over TLS with a certificate from a test CA, answering only
// requests with the right HTTP Basic credentials (others get 401). It can
// also answer the next request with bytes written by hand (replies gSOAP's
// server would never send) or stay silent.
//
// One request at a time, on one thread of its own; requests go to a log the
// tests read.

struct DirectoryMember {
  std::string username;
  int status = 0;
};

struct DirectoryNetwork {
  std::int64_t id = 0;
  std::string name;
  std::vector<DirectoryMember> members;
};

enum class DirectoryContactKind { kPlain, kDevice, kPerson };

struct DirectoryRequest {
  std::string operation;  // "getNetworks", "leaveNetwork", "getContact"
  std::string in0, in1;   // in0 of leaveNetwork as its decimal text
  std::string user;       // the Basic user name sent (empty: none)
  bool authorised = false;
};

class DirectoryDouble {
 public:
  DirectoryDouble(const TestCertificate& certificate, std::string user, std::string password);
  ~DirectoryDouble();
  DirectoryDouble(const DirectoryDouble&) = delete;
  DirectoryDouble& operator=(const DirectoryDouble&) = delete;

  int port() const { return port_; }
  // The service address on this double, with the host name given.
  std::string address(const std::string& host = "localhost") const;

  void setNetworks(std::vector<DirectoryNetwork> networks);
  void setContact(const std::string& user, DirectoryContactKind kind, const std::string& alias);
  // The next request is read in full and answered with these bytes.
  void scriptRawReply(std::string bytes);
  // While set, connections are accepted and never answered.
  void setSilent(bool silent) { silent_ = silent; }

  std::vector<DirectoryRequest> requests() const;
  // The bytes of each request answered with a scripted raw reply (HTTP head
  // and body, as they came), in order.
  std::vector<std::string> rawRequests() const;

  // Used by the service operations.
  struct Contact {
    DirectoryContactKind kind;
    std::string alias;
  };
  bool authorise(const char* user, const char* password) const;
  void record(DirectoryRequest request);
  std::vector<DirectoryNetwork> networks() const;
  bool contact(const std::string& user, Contact* out) const;
  // A text that lives until the current request is answered (server thread).
  std::string* keep(const std::string& value);

 private:
  void run();
  void serveOne();
  void readRequest();

  std::string user_, password_;
  std::string pemFile_;  // key and certificate in one file, as gSOAP wants
  ::soap* soap_ = nullptr;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> silent_{false};
  mutable std::mutex mutex_;
  std::vector<DirectoryNetwork> networks_;
  std::map<std::string, Contact> contacts_;
  std::vector<std::string> raw_replies_;
  std::vector<DirectoryRequest> log_;
  std::vector<std::string> raw_requests_;
  std::deque<std::string> kept_;  // texts of the reply being sent
  std::vector<int> held_;  // connections kept unanswered
  std::thread thread_;
};

// Hand-written HTTP replies for the odd cases.
std::string directoryHttpReply(int status, const std::string& body);
// getNetworksReturn with one network lacking "id", one lacking "name" whose
// members lack "username" (first) and "status" (second: "dev_2").
std::string directoryMissingFieldsReply();
// getNetworksReturn as an array of no items.
std::string directoryEmptyArrayReply();
// A SOAP fault (HTTP 500) with this fault string (written as XML text as is).
std::string directoryFaultReply(const std::string& faultstring);
// getNetworksReturn whose network "id" holds letters.
std::string directoryWrongTypeReply();
// A response without getNetworksReturn.
std::string directoryNoReturnReply();
// A contact reply without "alias".
std::string directoryContactWithoutAliasReply();

}  // namespace halvio::test
