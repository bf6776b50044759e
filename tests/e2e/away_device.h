#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e/sample_share.h"
#include "p2p/manager/p2p_manager_settings.h"
#include "peers/temp_dir.h"

namespace halvio::test {

class DeviceHttpDouble;
class DirectoryDouble;
class MinidlnaServer;
class PeernetControlDouble;
class PeernetLineDouble;
class PeernetNode;
struct PeernetNodeLink;
class SmbdServer;
class TestCa;
class TokenRegistry;

// A device away from home: reachable only through the peer network.
//
// In the calling process's network namespace (a private one: the test
// programs' and the test bed's) it starts the peer-network doubles on
// 127.0.0.1: the control server, the event and notification line servers and
// the directory web service over TLS (certificate for "localhost", signed by
// the CA given in Options or one made here). The account (Options::peerUser
// and the password; the peer network keeps the password's SHA-1 digest) may
// sign in under its own name and under every node name the phone makes of it
// ("_SUB_<peerUser>_<identifier>"); the directory lists one network "home" whose
// member is the device's node, named Options::deviceId (the id the cloud
// lists for the device).
//
// The device itself is the far-end peer node (the double that runs the data
// path with its own wire code) with a TAP device at tunnelAddress(). The TAP
// is moved into a second network namespace of its own, "the device's
// network", and a real smbd (SMB1, share Options::share filled with the
// sample files), minidlna over the same files and the device's HTTP side
// (ports 80 and 10000) run there, bound to the tunnel address. The calling
// process has no route to that address: every byte the phone exchanges with
// the device crosses the peer link.
//
//   AwayDevice away;                       // or AwayDevice(options)
//   away.start();
//   P2PManagerImpl manager(away.managerSettings());
//   manager.login("alice-p2p", "halvio-pw");  // then connectPeer("halvio-away")
//   ... or halvio-core with away.coreArguments() after the cloud's options ...
//   away.killNode();                       // links drop, the device is offline
//
// Threads and lifetime: one owner thread calls every member (none is
// thread-safe); the doubles answer on threads of their own. start() switches
// the calling thread into the device's network for a moment and back. The
// destructor stops every process it started (by its id) and every double,
// and removes its folders; the Options::ca given must outlive the object.
// One AwayDevice per process (minidlna's port, the TAP name).
class AwayDevice {
 public:
  struct Options {
    std::string deviceId = "halvio-away";  // the device's node name = its id in the cloud's list
    std::string deviceName = "Away NAS";   // its alias
    std::string serial = "SN0002";
    // The cloud account: its user name is the device's SMB account (with
    // the same password).
    std::string user = "alice";
    std::string password = "halvio-pw";
    // The account's name in the peer network, as the phone signs in there:
    // the account name the cloud service reports at sign-in (with password).
    std::string peerUser = "alice-p2p";
    std::string share = "Public";
    // The link goes through the relay (UDP) instead of a direct TCP
    // connection: the phone shows the connection as relay, not VPN.
    bool relayed = false;
    unsigned largeFileMegabytes = 8;  // size of the sample share's large file
    bool tourSamples = false;         // also the application tour's video and "Camera" folder
    std::string tunnelAddress = "5.1.2.3";
    std::string phoneTunnelAddress = "5.0.0.2";  // what the control server hands the phone
    std::string tap = "awaytap0";
    std::string linkAddress = "127.0.0.4";  // the node's loopback address for its link sockets
    // The CA that signs the directory's certificate; null: one of its own.
    const TestCa* ca = nullptr;
    // Shared with the cloud double when the device's HTTP side must accept
    // the cloud's tokens (null: its own).
    std::shared_ptr<TokenRegistry> tokens;
  };

  explicit AwayDevice(Options options);
  AwayDevice() : AwayDevice(Options()) {}
  ~AwayDevice();
  AwayDevice(const AwayDevice&) = delete;
  AwayDevice& operator=(const AwayDevice&) = delete;

  // Starts the doubles, the node, the device's network with its servers.
  // Throws std::runtime_error (with the failing peer's log) when one does
  // not come up; what started is stopped by the destructor.
  void start();

  // The node ends as a crashed device would: every link drops at once
  // without a word, and from now on the peer network answers a connect
  // request for it with a connection error (it is offline). Idempotent.
  void killNode();
  // From now on the node takes no link: the peer network passes connect
  // requests on, but no try reaches the node (every link is refused).
  void makeNodeUnreachable();
  // Stops the device's servers (smbd, minidlna), by their ids. Idempotent.
  void stopDevice();
  bool nodeAlive() const { return m_nodeAlive; }

  const Options& options() const { return m_options; }
  // For a P2PManagerImpl in this process (device identifier: the system's).
  P2PManagerSettings managerSettings() const;
  // halvio-core's peer-network options: --peer-control, --peer-events,
  // --peer-notify, --peer-directory, --peer-ca.
  std::vector<std::string> coreArguments() const;
  std::string caFile() const;

  const SmbdServer& smbd() const { return *m_smbd; }
  std::string sharePath() const;
  const std::vector<SampleFile>& sampleFiles() const { return m_samples; }
  const std::string& tunnelAddress() const { return m_options.tunnelAddress; }
  // Links the node holds open now (in its data loop), and a wait for n of
  // them (false on time-out).
  int linksOpen() const;
  bool waitForLinksOpen(int n, int timeoutMs) const;
  // Links that carried the data path since start (open or ended; a try
  // that failed before is not counted), and whether the one with this index
  // went through the relay.
  std::size_t linksServed() const;
  bool linkRelayed(std::size_t index) const;
  // The folder with media files and the large file, as "Share/path".
  std::string mediaFolder() const { return m_options.share + "/Holiday 2024"; }
  std::string largeFile() const { return m_options.share + "/Archive/photos-2023.zip"; }

  // The doubles, for fault switches and their logs (after start()).
  PeernetControlDouble& control() { return *m_control; }
  DirectoryDouble& directory() { return *m_directory; }

  // Lines describing the device (for the bed's description).
  std::string description() const;
  // The peers' logs, for a failure report.
  std::string logs() const;

 private:
  void makeDeviceNetwork();
  void startServers();
  void closeDeviceNetwork();
  std::vector<PeernetNodeLink> servedLinks() const;

  Options m_options;
  TempDir m_root;
  std::vector<SampleFile> m_samples;
  std::unique_ptr<TestCa> m_ownCa;
  const TestCa* m_ca = nullptr;
  std::unique_ptr<PeernetLineDouble> m_events;
  std::unique_ptr<PeernetLineDouble> m_notify;
  std::unique_ptr<PeernetControlDouble> m_control;
  std::unique_ptr<DirectoryDouble> m_directory;
  std::unique_ptr<PeernetNode> m_node;
  int m_deviceNetwork = -1;  // descriptor of the device's network namespace
  std::unique_ptr<MinidlnaServer> m_minidlna;
  std::unique_ptr<SmbdServer> m_smbd;
  std::unique_ptr<DeviceHttpDouble> m_deviceHttp;
  bool m_nodeAlive = false;
};

}  // namespace halvio::test
