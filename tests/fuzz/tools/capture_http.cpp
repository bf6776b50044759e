// Records what the doubles of the cloud service and of a device's HTTP side
// answer, byte for byte, as seed inputs of http_response and cloud_replies.
// Runs the doubles itself (plain HTTP, so the bytes can be read) inside a
// private network namespace: fuzz_capture_http OUT_DIR (as root). Not part of
// the build or the tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "cloud/direct_address.h"
#include "cloud/halvio_client.h"
#include "cloud/detail/znl.h"
#include "cloud/detail/znl_documents.h"
#include "doubles/cloud/cloud_service_double.h"
#include "doubles/device_http/device_http_double.h"
#include "platform/process_init.h"
#include "support/netns.h"

using namespace halvio::test;
namespace docs = halvio::cloud_detail::znl_documents;

namespace {

std::string g_out;
const std::string kSeparator = "\n~~~~\n";

void save(const std::string& target, const std::string& name, const std::string& bytes) {
  const boost::filesystem::path dir = boost::filesystem::path(g_out) / target;
  boost::filesystem::create_directories(dir);
  std::ofstream((dir / name).string(), std::ios::binary) << bytes;
  std::cout << target << "/" << name << ": " << bytes.size() << " bytes\n";
}

// One request over a new connection; the raw reply up to the close.
std::string exchange(const std::string& address, int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) throw std::runtime_error("connect");
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return reply;
}

std::string post(const std::string& address, int port, const std::string& target, const std::string& headers,
                 const std::string& body) {
  return exchange(address, port,
                  "POST " + target + " HTTP/1.1\r\nHost: " + address + "\r\n" + headers +
                      "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
}

std::string textOf(const std::string& reply, const std::string& element) {
  const std::size_t open = reply.find("<" + element + ">");
  const std::size_t close = reply.find("</" + element + ">");
  if (open == std::string::npos || close == std::string::npos) return std::string();
  return reply.substr(open + element.size() + 2, close - open - element.size() - 2);
}

std::string bodyOf(const std::string& reply) { return reply.substr(reply.find("\r\n\r\n") + 4); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fuzz_capture_http OUT_DIR\n";
    return 2;
  }
  g_out = argv[1];
  enterPrivateNetwork();
  if (!privateNetwork()) {
    std::cerr << "needs a private network namespace (root)\n";
    return 1;
  }
  halvio::initProcess();
  auto tokens = std::make_shared<TokenRegistry>();
  CloudServiceDouble::Options cloudOptions;
  cloudOptions.tokens = tokens;
  CloudServiceDouble cloud(cloudOptions);
  CloudDevice nas;
  nas.username = "halvio-nas";
  nas.alias = "Home NAS";
  nas.model = "NX200";
  nas.id = "c1";
  nas.serial = "S-1";
  nas.firmware = "V6.2.4-T200";
  nas.owner = "alice";
  nas.links = {{"127.0.0.1", "up"}, {"10.0.0.9", "down"}};
  nas.aggregates = {{"127.0.0.1", ""}};
  cloud.addDevice(nas);
  CloudDevice friendDevice = nas;
  friendDevice.username = "bob-nas";
  friendDevice.id = "c2";
  friendDevice.owner = "bob";
  friendDevice.withSmbUsername = true;
  friendDevice.smbUsername = "guest";
  cloud.addDevice(friendDevice);
  cloud.addNetwork({"Friends", "alice"});
  cloud.addNetwork({"Bob's", "bob"});
  cloud.setGetuserName("alice-p2p");
  cloud.setLinkUri("https://links.example.test/s/abc");

  DeviceHttpDouble::Options deviceOptions;
  deviceOptions.serial = "S-1";
  deviceOptions.shares = {{"Public", "/mnt/HD/Public", true}, {"Other", "", false}};
  deviceOptions.ownerHome = "/mnt/HD/Public";
  deviceOptions.userHomes = {"/mnt/HD/alice", "/mnt/HD/Public"};
  deviceOptions.tokens = tokens;
  DeviceHttpDouble device(deviceOptions);
  DeviceHttpDouble::Options checkOnly = deviceOptions;
  checkOnly.address = "127.0.0.3";
  checkOnly.port10000 = DeviceHttpDouble::Port10000::CheckSerialOnly;
  DeviceHttpDouble checkDevice(checkOnly);

  const int port = cloud.port();
  const std::string signIn = post("127.0.0.1", port, "/auth/j_spring_security_check", "Authorization: pemtiv\r\n",
                                  "j_username=alice&j_password=secret");
  const std::size_t session = signIn.find("JSESSIONID=");
  const std::string cookies =
      "Cookie: " + signIn.substr(session, signIn.find(';', session) - session) + "; ROUTE=r1\r\n";
  auto envelope = [&](const std::string& path, const std::string& moniker, const std::string& method,
                      const std::string& type, const std::string& body) {
    return post("127.0.0.1", port, path, cookies,
                halvio::cloud_detail::requestForm(moniker, method, type, body));
  };
  auto znl = [&](const std::string& document) {
    return envelope("/client/entry", "/root/devices/c1/dbbroker", "getznl", "text",
                    "<value><![CDATA[" + base64Encode(document) + "]]></value>");
  };
  const std::string devices = envelope("/client/entry", "/root", "getalldevices", "void", "");
  cloud.setFraming(CloudServiceDouble::Framing::Chunked);
  const std::string devicesChunked = envelope("/client/entry", "/root", "getalldevices", "void", "");
  cloud.setFraming(CloudServiceDouble::Framing::CloseDelimited);
  const std::string devicesClose = envelope("/client/entry", "/root", "getalldevices", "void", "");
  cloud.setFraming(CloudServiceDouble::Framing::ContentLength);
  cloud.failMethod("getalldevices", "Service busy");
  const std::string devicesError = envelope("/client/entry", "/root", "getalldevices", "void", "");
  const std::string networks = envelope("/remote/proxy", "", "getNetworks", "getNetworksRequest", "<username>alice</username>");
  const std::string byName = envelope("/client/entry", "/root", "getDeviceByNameUnrestricted", "text", "<value>bob-nas</value>");
  const std::string user = envelope("/client/entry/getuser", "/root", "getuser", "void", "");
  const std::string system = znl(docs::kSystemInfo);
  const std::string links = znl(docs::kNetworkLinks);
  const std::string aggregates = znl(docs::kLinkAggregates);
  const std::string ioSession = envelope("/client/entry/initiosession", "/root", "initiosession", "initIOSession",
                                         "<Device_ID>c1</Device_ID>");
  const std::string localSession = envelope("/client/entry/initlocalsession", "/root", "initlocalsession",
                                            "initLocalSession", "<Device_ID>c1</Device_ID><Expires>True</Expires>");
  const std::string webLink = envelope("/client/entry/createsharedlinksadvanced", "", "", "createSharedLinks",
                                       "<SharedLinkGroup/>");
  const std::string unregister = envelope("/client/entry", "/root/devices/c1", "unregister", "void", "");
  const std::string described = exchange("127.0.0.2", 10000, "GET /nasService.xml HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string notDescribed = exchange("127.0.0.3", 10000, "GET /nasService.xml HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string serialChecked = exchange("127.0.0.3", 10000, "GET /check_serial?sn=S-1 HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string token = textOf(localSession, "Token");
  auto direct = [&](const char* document) {
    const std::string stamp = directTimeStamp(static_cast<std::int64_t>(std::time(nullptr)));
    return post("127.0.0.2", 80, "/dbbrokerln/" + directDigest(token, stamp) + "/" + stamp, "", document);
  };
  const std::string shares = direct(docs::kShares);
  const std::string owner = direct(docs::kCloudOwner);
  const std::string users = direct(docs::kCloudUsers);

  const std::vector<std::pair<std::string, std::string>> raw = {
      {"signin", signIn}, {"devices", devices}, {"devices-chunked", devicesChunked},
      {"devices-close", devicesClose}, {"devices-error", devicesError}, {"system", system},
      {"described", described}, {"not-described", notDescribed}, {"shares", shares}};
  for (const auto& reply : raw) {
    save("http_response", "double-" + reply.first, std::string(1, '\0') + reply.second);
    save("http_response", "double-" + reply.first + "-pieces", std::string(1, '\x45') + reply.second);
  }
  auto sequence = [&](uint8_t operation, const std::string& name, const std::vector<std::string>& replies) {
    std::string input(1, char(operation));
    for (std::size_t i = 0; i < replies.size(); ++i) input += (i ? kSeparator : "") + replies[i];
    save("cloud_replies", "double-" + name, input);
  };
  sequence(0, "signin", {signIn});
  sequence(1, "devices", {devices});
  sequence(1, "devices-chunked", {devicesChunked});
  sequence(1, "devices-fallback", {devicesError, networks, byName, system});
  sequence(2, "devices-close", {devicesClose});
  sequence(3, "user", {user});
  sequence(4, "device-record", {system, links, aggregates, described});
  sequence(4, "device-record-bodies", {bodyOf(system), bodyOf(links), bodyOf(aggregates), bodyOf(notDescribed), bodyOf(serialChecked)});
  sequence(5, "share-path", {localSession, shares});
  sequence(5, "share-path-users", {localSession, owner, localSession, users});
  sequence(6, "upload-io", {ioSession});
  sequence(7, "upload-local", {localSession});
  sequence(8, "web-link", {webLink});
  sequence(9, "local-check", {described});
  sequence(9, "local-check-serial", {notDescribed, serialChecked});
  sequence(10, "remove", {unregister});
  return 0;
}
