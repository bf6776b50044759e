// The cloud client's reading of what the cloud service and a device's own
// HTTP side answer: sign-in (status, cookies, account name), the device list
// with its peer-network fallback, the account name, device records through the
// management relay (ZNL documents, link addresses and the local check they
// lead to), share paths asked of the device, I/O and local sessions, web
// links, the local device check and device removal. Everything runs inside a
// private network namespace: the service over TLS on 127.0.0.1 with a CA made
// at start, the device's plain HTTP on 127.0.0.1 ports 80 and 10000. Runs on a
// small stack (support/small_stack.h).
//
// Input: one byte choosing the operation, then the replies in the order the
// requests come, separated by kSeparator. A reply beginning with "HTTP/" goes
// out as it stands; any other is the body of a 200 reply with Content-Length.
// When the replies run out, every further request gets an empty 404.
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "cloud/halvio_client.h"
#include "cloud/local_device_check.h"
#include "doubles/cloud/scripted_http_server.h"
#include "doubles/cloud/test_pki.h"
#include "platform/process_init.h"
#include "fuzz/support/fuzz_target.h"
#include "support/netns.h"
#include "fuzz/support/scratch_dir.h"
#include "fuzz/support/small_stack.h"

using halvio::test::ScriptedHttpServer;
using halvio::test::ScriptedReply;

namespace {

const std::string kSeparator = "\n~~~~\n";

class ReplyQueue {
 public:
  void reset(const std::string& input) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.clear();
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = input.find(kSeparator, start);
      replies_.push_back(input.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + kSeparator.size();
    }
  }
  ScriptedReply next() {
    std::lock_guard<std::mutex> lock(mutex_);
    ScriptedReply reply;
    if (replies_.empty()) {
      reply.bytes = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      return reply;
    }
    const std::string body = replies_.front();
    replies_.pop_front();
    reply.bytes = body.compare(0, 5, "HTTP/") == 0
                      ? body
                      : "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return reply;
  }

 private:
  std::mutex mutex_;
  std::deque<std::string> replies_;
};

struct Bed {
  ReplyQueue replies;
  std::unique_ptr<halvio::test::TestCa> ca;
  std::unique_ptr<ScriptedHttpServer> cloud, device, deviceCheck;
  CloudSettings settings;

  Bed() {
    ca.reset(new halvio::test::TestCa(halvio::fuzz::scratchDir()));
    const halvio::test::TestCertificate cert = ca->issue("cloud", {"IP:127.0.0.1"});
    auto handler = [this](const halvio::test::HttpRequestRecord&) { return replies.next(); };
    ScriptedHttpServer::Options tls;
    tls.certFile = cert.certFile;
    tls.keyFile = cert.keyFile;
    cloud.reset(new ScriptedHttpServer(tls, handler));
    ScriptedHttpServer::Options plain;
    plain.port = 80;
    device.reset(new ScriptedHttpServer(plain, handler));
    plain.port = 10000;
    deviceCheck.reset(new ScriptedHttpServer(plain, handler));
    settings.baseUrl = "https://127.0.0.1:" + std::to_string(cloud->port());
    settings.caFile = ca->caFile();
    settings.timeout = std::chrono::milliseconds(2000);
  }
  void clearLogs() {
    for (ScriptedHttpServer* server : {cloud.get(), device.get(), deviceCheck.get()}) server->clearRequests();
  }
};

Bed* g_bed = nullptr;

DeviceInfo deviceRecord(bool withLanAddress) {
  DeviceInfo info;
  info.userName = "halvio-nas";
  info.cloudId = "c1";
  info.serial = "S-1";
  info.model = "NX200";
  if (withLanAddress) info.lanAddress = "127.0.0.1";
  return info;
}

void run(uint8_t operation, const CloudSettings& settings) {
  HalvioClient client(settings);
  switch (operation % 11) {
    case 0:
      client.login("alice", "secret");
      break;
    case 1:
      client.getDevices(false);
      break;
    case 2:
      client.getDevices(true);
      break;
    case 3:
      client.requestUserName();
      break;
    case 4: {
      DeviceInfo info = deviceRecord(false);
      client.requestDeviceInfo(info, true);
      break;
    }
    case 5:
      client.getSharePath(deviceRecord(true), "Public");
      break;
    case 6:
      client.uploadUrl(deviceRecord(false));
      break;
    case 7:
      client.uploadUrl(deviceRecord(true));
      break;
    case 8:
      client.createWebLink(deviceRecord(false), 3, 0, "pw", false, "/Public/a.txt");
      break;
    case 9:
      checkLocalDevice("S-1", "127.0.0.1");
      break;
    case 10:
      client.removeDevice(deviceRecord(false));
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Fixed ports and no way out: a network namespace of our own, or nothing.
  halvio::test::enterPrivateNetwork();
  if (!halvio::test::privateNetwork()) {
    std::fprintf(stderr, "cloud_replies: needs a private network namespace (root); skipped\n");
    std::exit(77);
  }
  halvio::initProcess();
  g_bed = new Bed();  // lives until exit: its servers' threads serve every input
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  g_bed->replies.reset(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
  g_bed->clearLogs();
  halvio::fuzz::runOnSmallStack([&] {
    try {
      run(data[0], g_bed->settings);
    } catch (const std::runtime_error& e) {
      halvio::fuzz::noteRefusal(e);
    } catch (const std::invalid_argument& e) {
      halvio::fuzz::noteRefusal(e);
    }
  });
  return 0;
}
