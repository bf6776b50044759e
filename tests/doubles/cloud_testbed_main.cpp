// Runs the cloud account service double and the HTTP side of simulated
// devices as one process, for the local test bed:
//
//   cloud_testbed_main --pki-dir DIR [--cloud 127.0.0.1:8443] [--user alice]
//       [--password secret] [--account alice-p2p]
//       [--device id=c1,name=nas1,serial=SN1,address=127.0.0.2,model=NX200,
//                 firmware=6.2.4,mode=describes|check|refused|silent,
//                 share=Public:/mnt/HD/Public,owner-home=/home/alice,router=1] ...
//
// It writes a generated CA and the service certificate into DIR, prints one
// line "ready <base address> <CA file>" and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "doubles/cloud/cloud_service_double.h"
#include "doubles/cloud/test_pki.h"
#include "doubles/device_http/device_http_double.h"
#include "platform/process_init.h"

using namespace halvio::test;

namespace {

// One --device argument, split into what the cloud service is told and how the device's HTTP side
// behaves.
struct DeviceSpec {
  CloudDevice cloud;
  DeviceHttpDouble::Options http;
};

// Empty parts in the middle are kept, but a trailing separator adds none: "a,,b" gives three parts
// and "a," gives one.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

// Fields may come in any order. A repeated field replaces the earlier value, except share, which
// adds another entry. An unknown key throws, which main() reports before exiting with 1.
DeviceSpec parseDevice(const std::string& text, const std::string& owner) {
  DeviceSpec spec;
  spec.cloud.owner = owner;
  for (const std::string& field : split(text, ',')) {
    std::size_t equals = field.find('=');
    // Only the first '=' splits, so a value may contain more of them, but not a comma.
    std::string key = field.substr(0, equals), value = equals == std::string::npos ? "" : field.substr(equals + 1);
    if (key == "id") spec.cloud.id = value;
    else if (key == "name") spec.cloud.username = value;
    else if (key == "alias") spec.cloud.alias = value;
    else if (key == "serial") spec.cloud.serial = spec.http.serial = value;
    else if (key == "model") spec.cloud.model = value;
    else if (key == "firmware") spec.cloud.firmware = value;
    else if (key == "address") spec.http.address = value;
    else if (key == "owner-home") spec.http.ownerHome = value;
    else if (key == "router") spec.http.router = value == "1";
    else if (key == "share") {
      std::size_t colon = value.find(':');
      // "Public:/mnt/HD/Public" gives the name, the path and true; without a colon the path is
      // empty and the flag false.
      spec.http.shares.push_back({value.substr(0, colon), colon == std::string::npos ? "" : value.substr(colon + 1),
                                  colon != std::string::npos});
    } else if (key == "mode") {
      using Mode = DeviceHttpDouble::Port10000;
      // Any other text, a misspelt mode included, selects Describes.
      spec.http.port10000 = value == "check" ? Mode::CheckSerialOnly
                            : value == "refused" ? Mode::Refused
                            : value == "silent" ? Mode::Silent
                                                : Mode::Describes;
    } else {
      throw std::invalid_argument("unknown device field: " + key);
    }
  }
  // Set after the loop, because the address may be the last field.
  spec.cloud.links = {{spec.http.address, "up"}};
  return spec;
}

// Exit status 2 marks a wrong command line, as opposed to 1 for a failure while starting.
int usage() {
  std::cerr << "usage: cloud_testbed_main --pki-dir DIR [--cloud ADDRESS:PORT] [--user U] [--password P]\n"
               "       [--account NAME] [--device id=..,name=..,serial=..,address=..,mode=..,share=NAME:PATH] ...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  halvio::initProcess();
  // Threads inherit the signal mask, so SIGINT and SIGTERM stay pending for sigwait() below
  // instead of ending the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  std::string pkiDir, cloud = "127.0.0.1:8443";
  CloudServiceDouble::Options options;
  // Kept as text until all options are read, so a --user given after --device still becomes the
  // owner.
  std::vector<std::string> deviceTexts;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--pki-dir") pkiDir = value;
    else if (key == "--cloud") cloud = value;
    else if (key == "--user") options.user = value;
    else if (key == "--password") options.password = value;
    else if (key == "--account") options.accountName = value;
    else if (key == "--device") deviceTexts.push_back(value);
    else return usage();
  }
  // The loop takes options in pairs and stops before a last one without a value; the odd count
  // catches that.
  if (pkiDir.empty() || (argc - 1) % 2 != 0) return usage();
  try {
    std::size_t colon = cloud.rfind(':');
    options.address = cloud.substr(0, colon);
    options.port = static_cast<std::uint16_t>(std::stoi(cloud.substr(colon + 1)));
    TestCa ca(pkiDir, "testbed");
    // Clients that connect by address check it against this name, so --cloud needs a numeric IP
    // address.
    TestCertificate cert = ca.issue("testbed-cloud", {"IP:" + options.address});
    options.certFile = cert.certFile;
    options.keyFile = cert.keyFile;
    // The service and all devices share this one registry, so a token issued through it is known
    // to each of them.
    options.tokens = std::make_shared<TokenRegistry>();
    CloudServiceDouble service(options);
    std::vector<std::unique_ptr<DeviceHttpDouble>> devices;
    for (const std::string& text : deviceTexts) {
      DeviceSpec spec = parseDevice(text, options.user);
      spec.http.tokens = options.tokens;
      service.addDevice(spec.cloud);
      devices.push_back(std::make_unique<DeviceHttpDouble>(spec.http));
    }
    // Printed once all doubles are constructed, so a script can wait for this line; std::endl
    // flushes it even into a pipe.
    std::cout << "ready " << service.baseUrl() << " " << ca.caFile() << std::endl;
    int received = 0;
    // Blocks until a stop signal; leaving the scope then destroys the devices before the service.
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::cerr << "cloud_testbed_main: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
