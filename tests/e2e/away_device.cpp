/*
 * Builds a test device that can be reached only through an emulated peer network. start() brings
 * up the peer-network servers on loopback and the node with its TAP device, then moves the TAP
 * into a new network namespace and starts the file, media and HTTP servers there. killNode() and
 * makeNodeUnreachable() later change how connect requests to the node end, while the servers keep
 * running until stopDevice() or the destructor. The methods that hand out server addresses read
 * ports from the running doubles, so they need a completed start().
 */
#include "e2e/away_device.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "doubles/cloud/test_pki.h"
#include "doubles/cloud/token_registry.h"
#include "doubles/device_http/device_http_double.h"
#include "doubles/peernet/directory/directory_double.h"
#include "doubles/peernet/password_digest.h"
#include "doubles/peernet/peernet_double.h"
#include "doubles/peernet/peernet_node.h"
#include "peers/child_process.h"
#include "peers/minidlna_server.h"
#include "peers/smbd_server.h"

namespace halvio::test {

namespace {

// Takes the reason from errno as it stands at the call, so it suits only calls that report through
// errno; awayRun() reports a command's output instead.
[[noreturn]] void awayFail(const std::string& what) {
  throw std::runtime_error("away device: " + what + ": " + std::strerror(errno));
}

// The calling thread in another network namespace until the end of the
// scope; only this thread moves (and what it starts meanwhile goes there).
class NetworkSwitch {
 public:
  explicit NetworkSwitch(int target) {
    // A network namespace belongs to a thread, so this opens thread-self: /proc/self would give
    // the main thread's namespace, which may be another one.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0) awayFail("open the own network namespace");
    // CLONE_NEWNET makes the call fail if the descriptor is some other kind of namespace. The
    // destructor does not run when a constructor throws, so the failure path closes home_ itself.
    if (::setns(target, CLONE_NEWNET) != 0) {
      ::close(home_);
      awayFail("enter the device's network");
    }
  }
  ~NetworkSwitch() {
    if (::setns(home_, CLONE_NEWNET) != 0) {
      // Carrying on in the device's network would send the test's traffic
      // there: nothing sound is left to do.
      std::perror("away device: back to the own network namespace");
      std::abort();
    }
    ::close(home_);
  }
  // A copy would switch back and close the same descriptor a second time.
  NetworkSwitch(const NetworkSwitch&) = delete;
  NetworkSwitch& operator=(const NetworkSwitch&) = delete;

 private:
  int home_ = -1;
};

void awayRun(const std::vector<std::string>& argv) {
  CommandResult result = runCommand(argv);
  if (result.exitCode != 0) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    throw std::runtime_error("away device: " + line + " failed: " + result.output);
  }
}

}  // namespace

AwayDevice::AwayDevice(Options options) : m_options(std::move(options)), m_root("halvio-away") {}

AwayDevice::~AwayDevice() {
  // The node before the servers it registered with; the device's servers by
  // their ids; the namespace goes with its last process and descriptor.
  m_node.reset();
  stopDevice();
  m_deviceHttp.reset();
  m_smbd.reset();
  m_minidlna.reset();
  m_directory.reset();
  // Goes before m_events, because the line notifier set in start() holds a raw pointer to that
  // double.
  m_control.reset();
  m_notify.reset();
  m_events.reset();
  closeDeviceNetwork();
}

void AwayDevice::start() {
  // m_control stays set when a later step throws, so after such a failure a second start() on this
  // object is refused too.
  if (m_control) throw std::logic_error("away device: already started");
  m_ca = m_options.ca;
  if (!m_ca) {
    m_ownCa = std::make_unique<TestCa>(m_root.path(), "away");
    m_ca = m_ownCa.get();
  }
  const std::string digest = sha1Hex(m_options.password);

  m_events = std::make_unique<PeernetLineDouble>();
  m_notify = std::make_unique<PeernetLineDouble>(PeernetLineNumbers{61, 62, 63, 64, "notification"});
  m_control = std::make_unique<PeernetControlDouble>();
  m_control->addAccount(m_options.peerUser, digest);
  m_control->setTunnelAddress(m_options.phoneTunnelAddress, "255.0.0.0");
  // The notifier ignores its string argument and makes the event server send what it has; the raw
  // pointer is valid as long as m_events outlives m_control.
  PeernetLineDouble* events = m_events.get();
  m_control->setLineNotifier([events](const std::string&) { events->sendEvents(); });

  TestCertificate certificate = m_ca->issue("away-directory", {"DNS:localhost", "IP:127.0.0.1"});
  m_directory = std::make_unique<DirectoryDouble>(certificate, m_options.peerUser, digest);
  // The directory member, the contact and the node's name below all use deviceId; they must agree
  // for the phone to find the node it was told about.
  m_directory->setNetworks({{11, "home", {{m_options.deviceId, 1}}}});
  m_directory->setContact(m_options.deviceId, DirectoryContactKind::kDevice, m_options.deviceName);

  PeernetNodeOptions node;
  node.name = m_options.deviceId;
  node.linkAddress = m_options.linkAddress;
  node.tap = m_options.tap;
  node.tunnelAddress = m_options.tunnelAddress;
  m_node = std::make_unique<PeernetNode>(*m_control, node);
  if (m_options.relayed) {
    // Only the relay reaches it, and the peer network knows that: it
    // recommends the relayed UDP try first.
    m_node->device().acceptOnlyRelayed();
    m_control->setPrefConnTry(4);
  }
  m_nodeAlive = true;

  // The order matters: the node's TAP must exist before it can be moved, and the tunnel address
  // must be on it before the servers bind there.
  makeDeviceNetwork();
  startServers();
}

// A network namespace of the device's own: made on a thread that leaves
// right after (only that thread moved), kept by its descriptor. The node's
// TAP moves there (its descriptor stays the node's) and gets the tunnel
// address there.
void AwayDevice::makeDeviceNetwork() {
  // An exception leaving the thread function would end the process, so the thread leaves its error
  // text here and the caller throws after the join.
  std::string failure;
  std::thread maker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    m_deviceNetwork = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (m_deviceNetwork < 0) failure = std::string("open: ") + std::strerror(errno);
  });
  maker.join();
  if (!failure.empty()) throw std::runtime_error("away device: its network namespace: " + failure);
  // The ip command is a separate process and does not inherit this close-on-exec descriptor, so it
  // gets a path through this process: pid 1234 and descriptor 9 give /proc/1234/fd/9. It runs
  // before the switch because the TAP is still in the caller's network.
  awayRun({"ip", "link", "set", "dev", m_options.tap, "netns",
           "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(m_deviceNetwork)});
  // From here to the end of the function the ip commands and the /proc/sys/net write act on the
  // device's network.
  NetworkSwitch inside(m_deviceNetwork);
  // Loopback starts out down in a new network namespace.
  awayRun({"ip", "link", "set", "lo", "up"});
  // Only IPv4 and ARP cross the link.
  std::ofstream("/proc/sys/net/ipv6/conf/" + m_options.tap + "/disable_ipv6") << "1\n";
  awayRun({"ip", "addr", "add", m_options.tunnelAddress + "/8", "dev", m_options.tap});
  awayRun({"ip", "link", "set", "dev", m_options.tap, "mtu", "1400", "up"});
}

void AwayDevice::startServers() {
  m_minidlna = std::make_unique<MinidlnaServer>();
  // smbd shares this same folder, so both servers offer the same files; it is filled before either
  // starts.
  m_samples = fillSampleShare(m_minidlna->mediaDir(), m_options.largeFileMegabytes, m_options.tourSamples);

  SmbdOptions smb;
  smb.address = m_options.tunnelAddress;
  smb.user = m_options.user;
  smb.password = m_options.password;
  smb.share.name = m_options.share;
  smb.share.path = m_minidlna->mediaDir();

  DeviceHttpDouble::Options http;
  http.address = m_options.tunnelAddress;
  http.serial = m_options.serial;
  http.shares = {{m_options.share, "/mnt/HD/" + m_options.share, true}};
  http.ownerHome = "/home/" + m_options.user;
  http.tokens = m_options.tokens ? m_options.tokens : std::make_shared<TokenRegistry>();

  // A socket stays in the namespace it was created in, so the servers remain in the device's
  // network after this thread returns. The HTTP double has no separate start call, hence its
  // construction inside the switch.
  NetworkSwitch inside(m_deviceNetwork);
  m_smbd = std::make_unique<SmbdServer>(smb);
  m_smbd->start();
  m_deviceHttp = std::make_unique<DeviceHttpDouble>(http);
  m_minidlna->start();
}

void AwayDevice::closeDeviceNetwork() {
  if (m_deviceNetwork >= 0) ::close(m_deviceNetwork);
  // Makes a second call do nothing, instead of closing a descriptor number that may have been
  // reused.
  m_deviceNetwork = -1;
}

void AwayDevice::killNode() {
  if (!m_node || !m_nodeAlive) return;
  m_nodeAlive = false;
  PeernetDevice& device = m_node->device();
  device.clearScript();
  // Set before the node stops, so a phone that reconnects as soon as its link drops already gets
  // the error. m_node itself stays, which keeps its links and events available to logs().
  device.replyConnectionError("1");
  m_node->stop();
}

// Unlike killNode(), this leaves the node running and nodeAlive() true. It does nothing before
// start().
void AwayDevice::makeNodeUnreachable() {
  if (!m_node) return;
  PeernetDevice& device = m_node->device();
  device.clearScript();
  device.setLink(PeernetLink::kRefuse);
}

// Keeps both objects, so logs() and sharePath() still work afterwards; the HTTP double runs on
// until the destructor.
void AwayDevice::stopDevice() {
  if (m_smbd) m_smbd->stop();
  if (m_minidlna) m_minidlna->stop();
}

P2PManagerSettings AwayDevice::managerSettings() const {
  P2PManagerSettings s;
  s.control_host = "127.0.0.1";
  s.control_port = m_control->port();
  s.event_host = "127.0.0.1";
  s.event_port = m_events->port();
  s.notification_host = "127.0.0.1";
  s.notification_port = m_notify->port();
  s.directory_address = m_directory->address();
  s.directory_ca_file = caFile();
  return s;
}

std::vector<std::string> AwayDevice::coreArguments() const {
  return {"--peer-control",   "127.0.0.1:" + std::to_string(m_control->port()),
          "--peer-events",    "127.0.0.1:" + std::to_string(m_events->port()),
          "--peer-notify",    "127.0.0.1:" + std::to_string(m_notify->port()),
          "--peer-directory", m_directory->address(),
          "--peer-ca",        caFile()};
}

std::string AwayDevice::caFile() const { return m_ca ? m_ca->caFile() : std::string(); }

std::string AwayDevice::sharePath() const { return m_minidlna ? m_minidlna->mediaDir() : std::string(); }

int AwayDevice::linksOpen() const { return m_node ? m_node->linksInService() : 0; }

// Before start() this is false even for n = 0, although linksOpen() returns 0 then.
bool AwayDevice::waitForLinksOpen(int n, int timeoutMs) const {
  return m_node && m_node->waitForLinksInService(n, timeoutMs);
}

std::size_t AwayDevice::linksServed() const { return servedLinks().size(); }

// The index counts served links only: after one failed try and one relayed link, index 0 is the
// relayed one. With no link served, linksServed() - 1 wraps to the largest size_t and the range
// check gives false.
bool AwayDevice::linkRelayed(std::size_t index) const {
  const std::vector<PeernetNodeLink> links = servedLinks();
  return index < links.size() && links[index].relayed;
}

std::vector<PeernetNodeLink> AwayDevice::servedLinks() const {
  std::vector<PeernetNodeLink> served;
  if (m_node)
    for (PeernetNodeLink& link : m_node->links())
      if (link.inService) served.push_back(std::move(link));
  return served;
}

std::string AwayDevice::description() const {
  std::ostringstream text;
  text << "test bed: device \"" << m_options.deviceName << "\" (id " << m_options.deviceId
       << ") away from home, reachable only through the peer network: node at " << m_options.tunnelAddress
       << (m_options.relayed ? " (links through the relay)" : " (direct links)") << ", smbd (SMB1) with share \""
       << m_options.share << "\" (" << sharePath() << "), minidlna, HTTP side, in a network of its own\n";
  if (m_control)
    text << "test bed: peer network: control 127.0.0.1:" << m_control->port() << ", events 127.0.0.1:"
         << m_events->port() << ", notifications 127.0.0.1:" << m_notify->port() << ", directory "
         << m_directory->address() << " (CA " << caFile() << "), account \"" << m_options.peerUser << "\"\n";
  return text.str();
}

std::string AwayDevice::logs() const {
  std::string text;
  if (m_smbd) {
    const std::string log = m_smbd->log();
    // Keeps the last 3000 bytes: a log of 5000 starts at 2000. A shorter one is taken whole, since
    // the unsigned subtraction would wrap.
    text += "--- away smbd log (end)\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  if (m_minidlna) text += "--- away minidlna log\n" + m_minidlna->log();
  if (m_node) {
    text += "--- away node links\n";
    // Goes through all of the node's links, not just servedLinks(), so that failed tries show up
    // with their reason.
    for (const PeernetNodeLink& link : m_node->links())
      text += "link " + std::to_string(link.connection) + (link.relayed ? " relayed" : " direct") +
              (link.transport == 1 ? " UDP" : " TCP") + " frames in " + std::to_string(link.framesIn) + " out " +
              std::to_string(link.framesOut) + (link.failure.empty() ? "" : " failure: " + link.failure) + "\n";
    for (const std::string& event : m_node->device().events()) text += "node: " + event + "\n";
  }
  return text;
}

}  // namespace halvio::test
