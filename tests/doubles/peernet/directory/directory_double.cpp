/*
 * Runs a gSOAP server over TLS on one thread and answers from tables that a test fills from
 * another. run() accepts one connection at a time and passes it to serveOne(), which either writes
 * a scripted raw reply or lets gSOAP decode the request and call one of the operations at the end.
 * Those are free functions: they reach the double through soap->user, check and log the request
 * with admit(), and copy what they need under mutex_. Whatever a reply points to must last until
 * it is sent, so it lives in gSOAP's memory or in kept_, both emptied after each served
 * connection.
 */
#include "doubles/peernet/directory/directory_double.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "dirdoubleH.h"

// The double's own namespace table (the client writes its own): the
// prefixes the service declares, with the same URIs.
static struct Namespace kDoubleNamespaces[] = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr},
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr},
    {"ns2", "urn:net.halvio.directory.websvc.ds.v2", nullptr, nullptr},
    {"ns3", "http://xml.apache.org/xml-soap", nullptr, nullptr},
    {"ns4", "urn:net.halvio.directory.websvc.ds.v2.notification", nullptr, nullptr},
    {"ns1", "https://directory.halvio.net/peernetwork/services/MirelNetsWebServiceV2", nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr}};

namespace halvio::test {

namespace {

// A file that cannot be opened gives an empty string; no error is raised here.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

DirectoryDouble::DirectoryDouble(const TestCertificate& certificate, std::string user, std::string password)
    : user_(std::move(user)), password_(std::move(password)) {
  pemFile_ = certificate.certFile + ".with-key.pem";
  // The temporary stream closes at the end of this statement, so the whole file is on disk before
  // soap_ssl_server_context reads it.
  std::ofstream(pemFile_, std::ios::binary) << readFile(certificate.keyFile) << readFile(certificate.certFile);
  soap_ = soap_new();
  soap_set_namespaces(soap_, kDoubleNamespaces);
  // The service operations receive only the soap struct; of() turns this pointer back into the
  // double.
  soap_->user = this;
  soap_->bind_flags = SO_REUSEADDR;
  soap_->accept_timeout = -50000;  // 50 ms, so the loop sees a stop
  // gSOAP takes positive time-outs as seconds and negative ones as microseconds, so these two are
  // 5 s.
  soap_->recv_timeout = 5;
  soap_->send_timeout = 5;
  // Clients need no certificate of their own, since they are told apart by their Basic
  // credentials. Port 0 lets the system pick a free one, on loopback only.
  if (soap_ssl_server_context(soap_, SOAP_SSL_NO_AUTHENTICATION, pemFile_.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr) != SOAP_OK ||
      !soap_valid_socket(soap_bind(soap_, "127.0.0.1", 0, 16))) {
    soap_print_fault(soap_, stderr);
    throw std::runtime_error("directory double: cannot listen");
  }
  // gSOAP opens its sockets without close-on-exec: the programs the test bed
  // starts (a device's smbd, minidlnad) must not hold this port open.
  ::fcntl(soap_->master, F_SETFD, FD_CLOEXEC);
  // The port was picked by the system, so it has to be read back from the listening socket, in
  // network byte order.
  sockaddr_in bound{};
  socklen_t length = sizeof bound;
  ::getsockname(soap_->master, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = ntohs(bound.sin_port);
  // Started last: run() uses soap_ at once, and from here on that thread is the one that works
  // with it.
  thread_ = std::thread([this] { run(); });
}

DirectoryDouble::~DirectoryDouble() {
  // run() looks at the flag between connections, so the join waits for the accept time-out or for
  // the request being served. held_ and soap_ are used by that thread without a lock and may be
  // touched here only after the join. gSOAP's C++ objects go before its plain memory, and the
  // context last.
  stopping_ = true;
  thread_.join();
  for (int fd : held_) ::close(fd);
  soap_destroy(soap_);
  soap_end(soap_);
  soap_free(soap_);
  std::remove(pemFile_.c_str());
}

std::string DirectoryDouble::address(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + "/peernetwork/services/MirelNetsWebServiceV2";
}

// Replaces the whole list. A getNetworks call already being answered goes on with the copy it
// took.
void DirectoryDouble::setNetworks(std::vector<DirectoryNetwork> networks) {
  std::lock_guard<std::mutex> lock(mutex_);
  networks_ = std::move(networks);
}

// A second call for the same user replaces the first. For a user never set here, getContact
// answers with a fault.
void DirectoryDouble::setContact(const std::string& user, DirectoryContactKind kind, const std::string& alias) {
  std::lock_guard<std::mutex> lock(mutex_);
  contacts_[user] = Contact{kind, alias};
}

// Replies queue up and each is used for one connection, in the order given. An empty text uses up
// its turn, and that request is answered by gSOAP as usual.
void DirectoryDouble::scriptRawReply(std::string bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  raw_replies_.push_back(std::move(bytes));
}

std::vector<DirectoryRequest> DirectoryDouble::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

// Either pointer is null when the client sent no Basic credentials, which counts as a refusal. No
// lock is needed, as the expected pair stays unchanged after construction.
bool DirectoryDouble::authorise(const char* user, const char* password) const {
  return user != nullptr && password != nullptr && user_ == user && password_ == password;
}

void DirectoryDouble::record(DirectoryRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(std::move(request));
}

std::vector<DirectoryNetwork> DirectoryDouble::networks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return networks_;
}

// Copies the entry out under the lock; on false, out is left as it was.
bool DirectoryDouble::contact(const std::string& user, Contact* out) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = contacts_.find(user);
  if (found == contacts_.end()) return false;
  *out = found->second;
  return true;
}

// push_back on a deque moves none of its elements, so pointers handed out earlier for the same
// reply stay valid. Called on the server thread only, hence without the lock.
std::string* DirectoryDouble::keep(const std::string& value) {
  kept_.push_back(value);
  return &kept_.back();
}

void DirectoryDouble::run() {
  while (!stopping_) {
    if (!soap_valid_socket(soap_accept(soap_))) continue;  // time-out: look at the stop flag
    ::fcntl(soap_->socket, F_SETFD, FD_CLOEXEC);
    if (silent_) {
      // The descriptor moves from gSOAP's context to held_, so it stays open, without even a TLS
      // handshake, until the destructor closes it.
      held_.push_back(soap_->socket);
      soap_->socket = SOAP_INVALID_SOCKET;
      continue;
    }
    serveOne();
    // Only now, with the answer sent, may the texts and objects it pointed to go.
    kept_.clear();
    soap_destroy(soap_);
    soap_end(soap_);
    soap_closesock(soap_);
  }
}

void DirectoryDouble::serveOne() {
  if (soap_ssl_accept(soap_) != SOAP_OK) return;  // e.g. a client that does not trust us
  std::string raw;
  {
    // The lock must end with this block: readRequest() takes the same mutex, which is not
    // recursive.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!raw_replies_.empty()) {
      raw = std::move(raw_replies_.front());
      raw_replies_.erase(raw_replies_.begin());
    }
  }
  if (!raw.empty()) {
    // Read in full before answering, because closing a socket with unread input can reset the
    // connection and lose the reply.
    readRequest();
    SSL_write(soap_->ssl, raw.data(), static_cast<int>(raw.size()));
    return;
  }
  if (soap_begin_serve(soap_) != SOAP_OK) {
    soap_send_fault(soap_);
    return;
  }
  // An operation's return value ends up in soap->error. A 401 lies below SOAP_STOP and is sent as
  // that HTTP status; codes from SOAP_STOP up mean that nothing more is to be sent.
  if (dirdouble::soap_serve_request(soap_) != SOAP_OK && soap_->error < SOAP_STOP) soap_send_fault(soap_);
}

// Reads one HTTP request (headers, then Content-Length bytes of body) into
// the raw log: the hand-written answer does not depend on it.
void DirectoryDouble::readRequest() {
  std::string request;
  char buffer[4096];
  std::size_t body_end = std::string::npos;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // body_end stays npos until the blank line after the headers has come, then tells how many bytes
  // the request has in all. With the blank line at offset 200 and a Content-Length of 350 it is
  // 200 + 4 + 350 = 554.
  while (body_end == std::string::npos || request.size() < body_end) {
    const int n = SSL_read(soap_->ssl, buffer, sizeof buffer);
    if (n <= 0) {
      // The socket has the server's receive time-out: bytes still on their
      // way (a loaded machine) are waited for, a closed or broken one ends it.
      const int error = SSL_get_error(soap_->ssl, n);
      if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) ||
          std::chrono::steady_clock::now() > give_up)
        break;
      pollfd entry{soap_->socket, POLLIN, 0};
      ::poll(&entry, 1, 100);
      continue;
    }
    request.append(buffer, static_cast<std::size_t>(n));
    const std::size_t headers_end = request.find("\r\n\r\n");
    if (body_end == std::string::npos && headers_end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = request.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", and stoul stops at the line's end. A match beyond
      // the headers belongs to the body and is ignored; without the header the body counts as
      // empty.
      if (at != std::string::npos && at < headers_end) length = std::stoul(request.substr(at + 16));
      body_end = headers_end + 4 + length;
    }
  }
  // Whatever arrived is stored, even when reading broke off early.
  std::lock_guard<std::mutex> lock(mutex_);
  raw_requests_.push_back(std::move(request));
}

std::vector<std::string> DirectoryDouble::rawRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return raw_requests_;
}

}  // namespace halvio::test

using halvio::test::DirectoryDouble;
using halvio::test::DirectoryRequest;

namespace {

DirectoryDouble* of(struct soap* soap) { return static_cast<DirectoryDouble*>(soap->user); }

// Logs the request; false (the operation answers 401) without the right
// Basic credentials.
bool admit(struct soap* soap, DirectoryRequest request) {
  request.user = soap->userid != nullptr ? soap->userid : "";
  request.authorised = of(soap)->authorise(soap->userid, soap->passwd);
  // Copied out first, since the request is moved into the log on the next line. Refused requests
  // are logged too.
  const bool ok = request.authorised;
  of(soap)->record(std::move(request));
  // gSOAP sends this realm along with the 401, as the challenge for Basic credentials.
  if (!ok) soap->authrealm = "directory";
  return ok;
}

std::string* text(struct soap* soap, const std::string& value) {
  return of(soap)->keep(value);
}

}  // namespace

// The last two fields of the logged request are placeholders that admit() fills in. in0 is only
// logged and does not select networks.
int dirdouble::ns1__getNetworks(struct soap* soap, std::string in0, ns1__getNetworksResponse& result) {
  if (!admit(soap, {"getNetworks", in0, "", "", false})) return 401;
  const auto networks = of(soap)->networks();
  auto* array = soap_new_ArrayOfNetwork(soap);
  array->__size = static_cast<int>(networks.size());
  // The extra slot keeps the allocation above zero bytes for an empty list; __size alone tells
  // gSOAP how many items to write.
  array->__ptr = static_cast<ns2__Network**>(soap_malloc(soap, sizeof(ns2__Network*) * (networks.size() + 1)));
  for (std::size_t i = 0; i < networks.size(); ++i) {
    auto* item = soap_new_ns2__Network(soap);
    item->id = static_cast<LONG64*>(soap_malloc(soap, sizeof(LONG64)));
    *item->id = networks[i].id;
    // gSOAP writes the reply after this function has returned, when the local networks copy is
    // gone, so the texts must be copied with text().
    item->name = text(soap, networks[i].name);
    item->owner = text(soap, "owner");
    item->members = soap_new_ArrayOfMember(soap);
    item->members->__size = static_cast<int>(networks[i].members.size());
    item->members->__ptr =
        static_cast<ns2__Member**>(soap_malloc(soap, sizeof(ns2__Member*) * (networks[i].members.size() + 1)));
    for (std::size_t m = 0; m < networks[i].members.size(); ++m) {
      auto* member = soap_new_ns2__Member(soap);
      member->username = text(soap, networks[i].members[m].username);
      member->status = static_cast<int*>(soap_malloc(soap, sizeof(int)));
      *member->status = networks[i].members[m].status;
      item->members->__ptr[m] = member;
    }
    array->__ptr[i] = item;
  }
  result.getNetworksReturn = array;
  return SOAP_OK;
}

// Only logs the request: the networks set by the test stay as they are, and a later getNetworks
// still lists them.
int dirdouble::ns1__leaveNetwork(struct soap* soap, LONG64 in0, std::string in1, ns1__leaveNetworkResponse&) {
  if (!admit(soap, {"leaveNetwork", std::to_string(in0), in1, "", false})) return 401;
  return SOAP_OK;
}

int dirdouble::ns1__getContact(struct soap* soap, std::string in0, ns1__getContactResponse& result) {
  if (!admit(soap, {"getContact", in0, "", "", false})) return 401;
  DirectoryDouble::Contact contact{};
  // The request is in the log by now, so a test sees lookups of unknown users as well.
  if (!of(soap)->contact(in0, &contact)) return soap_sender_fault(soap, "No such user", nullptr);
  // The kind picks the class of the object, and gSOAP writes that class as the element's xsi:type.
  // The fields shared by all kinds are set after the switch, through the base pointer.
  ns2__Contact* out = nullptr;
  switch (contact.kind) {
    case halvio::test::DirectoryContactKind::kDevice: {
      auto* device = soap_new_ns2__DeviceContact(soap);
      device->make = text(soap, "make");
      device->serialNumber = text(soap, "SN-1");
      out = device;
      break;
    }
    case halvio::test::DirectoryContactKind::kPerson: {
      auto* person = soap_new_ns2__PersonContact(soap);
      person->address = soap_new_ns2__Address(soap);
      out = person;
      break;
    }
    default:
      out = soap_new_ns2__Contact(soap);
  }
  out->username = text(soap, in0);
  out->alias = text(soap, contact.alias);
  result.getContactReturn = out;
  return SOAP_OK;
}
