#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "doubles/cloud/scripted_http_server.h"
#include "doubles/cloud/token_registry.h"
#include "doubles/device_http/multipart_form.h"

namespace halvio::test {

// One POST the device received at its direct upload address
// ("lfsuploadln.cgi"), with the multipart form read by the double's own reader.
struct DeviceUpload {
  HttpRequestRecord request;
  bool digestAccepted = false;
  bool formRead = false;  // the body is a well-formed multipart form
  std::vector<FormPart> parts;
};

// A share as the device's management daemon lists it.
struct DeviceShare {
  std::string name;
  std::string path;
  bool withPath = true;
};

// The HTTP side of one storage device on a loopback address: the description
// port 10000 ("nasService.xml", "check_serial"), the direct management address
// on port 80 (or the router gateway on 8081) whose MD5 digest must match a
// token the cloud double issued, and on the same port the direct upload
// address, which takes a multipart form POST and records it. Written from the
// wire formats.
class DeviceHttpDouble {
 public:
  enum class Port10000 {
    Describes,        // "nasService.xml" names describedSerial
    CheckSerialOnly,  // "nasService.xml" is 404; "check_serial" accepts serial
    Refused,          // nothing listens on port 10000
    Silent,           // connections are never accepted (the queue is full)
    Trickles,         // "nasService.xml" names describedSerial a byte a second
  };

  struct Options {
    std::string address = "127.0.0.2";
    std::string serial = "SN0001";
    std::string describedSerial;  // empty: serial
    Port10000 port10000 = Port10000::Describes;
    bool management = true;       // serve the direct management address
    bool router = false;          // on port 8081 (router gateway) instead of 80
    std::vector<DeviceShare> shares;
    std::string ownerHome;
    std::vector<std::string> userHomes;
    std::set<std::string> failingDocuments;  // resource-ids answered with an error
    std::map<std::string, std::string> rawDocuments;  // resource-id -> reply body exactly as given
    std::string rawDescription;  // when set, the body of "nasService.xml" exactly as given
    std::shared_ptr<TokenRegistry> tokens;
    int uploadStatus = 200;  // the answer to a well-formed upload with an accepted digest
    std::chrono::milliseconds uploadDelay{0};  // before an upload is answered
  };

  explicit DeviceHttpDouble(const Options& options);
  ~DeviceHttpDouble();

  // Requests on port 10000 and on the management port.
  std::vector<HttpRequestRecord> descriptionRequests() const;
  std::vector<HttpRequestRecord> managementRequests() const;
  // Resource-ids of management requests whose digest was accepted.
  std::vector<std::string> acceptedDocuments() const;
  int rejectedDigests() const;
  std::vector<DeviceUpload> uploads() const;

 private:
  ScriptedReply describe(const HttpRequestRecord& request);
  ScriptedReply manage(const HttpRequestRecord& request);
  ScriptedReply upload(const HttpRequestRecord& request);
  bool digestAccepted(const std::string& target, const std::string& command) const;

  Options options_;
  mutable std::mutex mutex_;
  std::vector<std::string> accepted_;
  int rejected_ = 0;
  std::vector<DeviceUpload> uploads_;
  std::unique_ptr<ScriptedHttpServer> description_;
  std::unique_ptr<ScriptedHttpServer> management_;
  int silentFd_ = -1;
  std::vector<int> fillers_;
};

}  // namespace halvio::test
