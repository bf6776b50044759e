/*
 * Plays a storage device for tests through up to two scripted HTTP servers, one on port 10000 that
 * identifies the device and one for management documents and uploads. The constructor turns the
 * options into listening sockets, and the servers hand their requests to describe() or manage(),
 * which passes upload targets on to upload(). Management and upload requests need a digest the
 * shared token registry accepts before they get a useful answer. What manage() and upload() record
 * is kept under one mutex and handed out as copies, so a test can read it while requests are being
 * handled.
 */
#include "doubles/device_http/device_http_double.h"
#include "doubles/support/xml_text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <tinyxml.h>

#include "doubles/cloud/cloud_service_double.h"

namespace halvio::test {
namespace {

sockaddr_in addressOf(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

// Keeps empty pieces: "/a/b" split on '/' gives "", "a" and "b", and an empty text gives one empty
// piece. digestAccepted() relies on this for its part indexes.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return parts;
    at = end + 1;
  }
}

// Returns the first match without decoding it. A missing name, a name without '=' and an empty
// value all come back as an empty string.
std::string queryValue(const std::string& query, const std::string& name) {
  for (const std::string& pair : split(query, '&')) {
    std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name) return equals == std::string::npos ? "" : pair.substr(equals + 1);
  }
  return std::string();
}

}  // namespace

DeviceHttpDouble::DeviceHttpDouble(const Options& options) : options_(options) {
  // Defaults are settled before a server starts, because the handlers read options_ without a lock
  // and use the token registry without a null check.
  if (options_.describedSerial.empty()) options_.describedSerial = options_.serial;
  if (!options_.tokens) options_.tokens = std::make_shared<TokenRegistry>();
  if (options_.port10000 == Port10000::Describes || options_.port10000 == Port10000::CheckSerialOnly ||
      options_.port10000 == Port10000::Trickles) {
    ScriptedHttpServer::Options server;
    server.address = options_.address;
    server.port = 10000;
    description_.reset(new ScriptedHttpServer(server, [this](const HttpRequestRecord& r) { return describe(r); }));
  } else if (options_.port10000 == Port10000::Silent) {
    // A listener whose accept queue is full: further SYNs are dropped, so a
    // connection attempt neither completes nor is refused.
    silentFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(silentFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a = addressOf(options_.address, 10000);
    if (bind(silentFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(silentFd_, 0) != 0)
      throw std::runtime_error("device double: cannot listen on " + options_.address);
    // With a backlog of 0 Linux still queues one connection, so the first filler takes that place
    // and the second leaves no doubt that the queue is full. The sockets are non-blocking because
    // connect() would otherwise hang here on the full queue.
    for (int i = 0; i < 2; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
    // A non-blocking connect() returns before its handshake is done; the pause lets the queue fill
    // before a test connects.
    usleep(100 * 1000);
  }
  if (options_.management) {
    ScriptedHttpServer::Options server;
    server.address = options_.address;
    server.port = options_.router ? 8081 : 80;
    management_.reset(new ScriptedHttpServer(server, [this](const HttpRequestRecord& r) { return manage(r); }));
  }
}

DeviceHttpDouble::~DeviceHttpDouble() {
  // The servers end before the rest is torn down, since their handlers use options_, mutex_ and
  // the records.
  description_.reset();
  management_.reset();
  for (int fd : fillers_) ::close(fd);
  if (silentFd_ >= 0) ::close(silentFd_);
}

// Refused and Silent create no server on port 10000, and the list is then empty.
std::vector<HttpRequestRecord> DeviceHttpDouble::descriptionRequests() const {
  return description_ ? description_->requests() : std::vector<HttpRequestRecord>();
}

std::vector<HttpRequestRecord> DeviceHttpDouble::managementRequests() const {
  return management_ ? management_->requests() : std::vector<HttpRequestRecord>();
}

std::vector<std::string> DeviceHttpDouble::acceptedDocuments() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return accepted_;
}

int DeviceHttpDouble::rejectedDigests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejected_;
}

// The method is checked first, so anything but GET gets 405 even for an unknown path. A target the
// current mode does not serve gets the same 404 as an unknown one.
ScriptedReply DeviceHttpDouble::describe(const HttpRequestRecord& request) {
  ScriptedReply reply;
  if (request.method != "GET") {
    reply.bytes = httpReply(405, "Method Not Allowed", "");
  } else if (request.target == "/nasService.xml" &&
             (options_.port10000 == Port10000::Describes || options_.port10000 == Port10000::Trickles)) {
    const std::string body =
        !options_.rawDescription.empty()
            ? options_.rawDescription
            : "<?xml version=\"1.0\"?><root><device><deviceType>nas</deviceType><serialNumber>" +
                  xmlEscape(options_.describedSerial) + "</serialNumber></device></root>";
    reply.bytes = httpReply(200, "OK", body, {{"Content-Type", "text/xml"}});
    if (options_.port10000 == Port10000::Trickles) {
      // The head and the body's first byte at once, the rest a byte a second.
      const std::size_t head = reply.bytes.size() - body.size() + 1;
      // With a 100-byte head and a 40-byte body, head is 101 and the last 39 bytes trickle. The
      // body must not be empty, or head would lie past the end and substr would throw; an empty
      // rawDescription selects the built text, so that does not happen.
      reply.trickled = reply.bytes.substr(head);
      reply.bytes.erase(head);
    }
  } else if (request.target.compare(0, 14, "/check_serial?") == 0 &&
             options_.port10000 == Port10000::CheckSerialOnly) {
    // 14 is the length of "/check_serial?". The comparison uses serial, not describedSerial, so
    // the two can differ in a test.
    bool match = formDecode(queryValue(request.target.substr(14), "sn")) == options_.serial;
    reply.bytes = match ? httpReply(200, "OK", "ok") : httpReply(403, "Forbidden", "");
  } else {
    reply.bytes = httpReply(404, "Not Found", "");
  }
  return reply;
}

std::vector<DeviceUpload> DeviceHttpDouble::uploads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return uploads_;
}

// The router form is "/cgi-bin/hvcommand.cgi?path=/dbbrokerln/&at=D&ts=T", the direct form
// "/dbbrokerln/D/T"; both yield digest D and stamp T.
bool DeviceHttpDouble::digestAccepted(const std::string& target, const std::string& command) const {
  std::string digest, stamp;
  if (options_.router) {
    std::size_t question = target.find('?');
    // Without a '?', question is npos and the comparison covers the whole target, so the second
    // test is what refuses the bare path.
    if (target.compare(0, question, "/cgi-bin/hvcommand.cgi") != 0 || question == std::string::npos) return false;
    std::string query = target.substr(question + 1);
    if (queryValue(query, "path") != "/" + command + "/") return false;
    digest = queryValue(query, "at");
    stamp = queryValue(query, "ts");
  } else {
    std::vector<std::string> parts = split(target, '/');  // "", command, digest, stamp
    // Exactly three segments after the leading slash: a trailing slash adds a fifth, empty part
    // and is refused.
    if (parts.size() != 4 || parts[1] != command) return false;
    digest = parts[2];
    stamp = parts[3];
  }
  return !stamp.empty() && options_.tokens->accepts(digest, stamp);
}

// Reads and records the form even when the digest is refused, so a test can see both results. The
// digest is judged first: if both are bad the answer is 403, not 400. The delay applies to
// refusals as well.
ScriptedReply DeviceHttpDouble::upload(const HttpRequestRecord& request) {
  DeviceUpload upload;
  upload.request = request;
  upload.digestAccepted = request.method == "POST" && digestAccepted(request.target, "lfsuploadln.cgi");
  upload.formRead = readMultipartForm(request.body, formBoundary(request.header("Content-Type")), upload.parts);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before the reply is returned, so a client that has its answer finds the upload in
    // uploads().
    uploads_.push_back(upload);
  }
  ScriptedReply reply;
  reply.delay = options_.uploadDelay;
  if (!upload.digestAccepted) {
    reply.bytes = httpReply(403, "Forbidden", "");
  } else if (!upload.formRead) {
    reply.bytes = httpReply(400, "Bad Request", "");
  } else {
    const int status = options_.uploadStatus;
    reply.bytes = httpReply(status, status == 200 ? "OK" : "Scripted", "");
  }
  return reply;
}

ScriptedReply DeviceHttpDouble::manage(const HttpRequestRecord& request) {
  // Searches the whole target because the command sits in the path for a direct request and in the
  // query for the router. Refused uploads therefore do not count in rejected_.
  if (request.target.find("lfsuploadln.cgi") != std::string::npos) return upload(request);
  ScriptedReply reply;
  // A wrong method or a malformed target counts as a rejected digest too.
  if (request.method != "POST" || !digestAccepted(request.target, "dbbrokerln")) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++rejected_;
    reply.bytes = httpReply(403, "Forbidden", "");
    return reply;
  }
  TiXmlDocument doc;
  doc.Parse(request.body.c_str());
  const TiXmlElement* get = doc.RootElement() ? doc.RootElement()->FirstChildElement("xs:transaction") : nullptr;
  get = get ? get->FirstChildElement("xs:get") : nullptr;
  // A body that does not parse or lacks these elements gives an empty resource-id, which is still
  // recorded as accepted because its digest was.
  std::string resource = get && get->Attribute("resource-id") ? get->Attribute("resource-id") : "";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepted_.push_back(resource);
  }
  std::string inner;
  auto raw = options_.rawDocuments.find(resource);
  if (raw != options_.rawDocuments.end()) {
    reply.bytes = httpReply(200, "OK", raw->second);
    return reply;
  }
  // Raw documents were tried before this, so they win over a failure for the same id, and both win
  // over the built documents. The failure is told in the body only; the HTTP status stays 200.
  if (options_.failingDocuments.count(resource)) {
    reply.bytes = httpReply(200, "OK", znlError("Resource unavailable"));
    return reply;
  }
  if (resource == "Shares") {
    inner = "<Share_Collection>";
    for (const DeviceShare& share : options_.shares) {
      inner += "<Share><Property_List><Share_Name>" + xmlEscape(share.name) + "</Share_Name>";
      // Without withPath the element is left out altogether, which a client can tell from an empty
      // path.
      if (share.withPath) inner += "<Path>" + xmlEscape(share.path) + "</Path>";
      inner += "</Property_List></Share>";
    }
    inner += "</Share_Collection>";
  } else if (resource == "CloudOwner") {
    inner = "<User><Home_Directory>" + xmlEscape(options_.ownerHome) + "</Home_Directory></User>";
  } else if (resource == "Users") {
    inner = "<User_Collection>";
    for (const std::string& home : options_.userHomes)
      inner += "<User><Home_Directory>" + xmlEscape(home) + "</Home_Directory></User>";
    inner += "</User_Collection>";
  } else {
    reply.bytes = httpReply(200, "OK", znlError("Unknown resource"));
    return reply;
  }
  reply.bytes = httpReply(200, "OK", znlResult(inner));
  return reply;
}

}  // namespace halvio::test
