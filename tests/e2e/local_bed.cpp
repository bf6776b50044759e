/*
 * Builds, disturbs and tears down a home device, a cloud account service and optionally a second,
 * remote device for end-to-end tests. start() brings the peers up in dependency order and keeps
 * the cloud options and device list as members, from which startCloud() can rebuild the service
 * after an outage. One token registry is shared by the cloud double, the device's HTTP side and
 * the away device. The stop, kill and freeze calls keep the peer objects and skip those that were
 * not made, so a device can be restarted and its logs still read. The argument builders turn the
 * same options into a command line for the client.
 */
#include "e2e/local_bed.h"

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "doubles/cloud/cloud_service_double.h"
#include "doubles/cloud/test_pki.h"
#include "doubles/device_http/device_http_double.h"
#include "e2e/away_device.h"
#include "e2e/hanging_smb_port.h"
#include "peers/child_process.h"
#include "peers/minidlna_server.h"
#include "peers/silent_port.h"
#include "peers/smbd_server.h"
#include "support/host_names.h"

namespace halvio::test {

namespace {

constexpr std::uint16_t kSmbPort = 445;
// smbd's port behind a device that hangs after the session.
constexpr std::uint16_t kSmbPortBehindTheHang = 1445;

// A device of the bed's account as the cloud service lists it. Its SMB
// account is the account's user: the client signs in to smbd with this name
// and the account's password.
CloudDevice accountDevice(const std::string& user, const std::string& deviceId, const std::string& name,
                          const std::string& cloudId, const std::string& serial, const std::string& address) {
  CloudDevice device;
  device.username = deviceId;
  device.alias = name;
  device.id = cloudId;
  device.serial = serial;
  device.model = "NX200";
  device.owner = user;
  device.smbUsername = user;
  device.withSmbUsername = true;
  device.links = {{address, "up"}};
  return device;
}

}  // namespace

// Starts no peer; that is left to start(). m_home is built from m_root.path(), so m_root has to
// stay declared before m_home in the class.
LocalBed::LocalBed(Options options)
    : m_options(std::move(options)), m_root("halvio-bed"), m_home(folderBehindLink(m_root.path())) {}

// The away device was given a raw pointer to m_ca, which stays valid here because members are
// destroyed only after this body. The host name is removed only if start() got far enough to
// register it, since m_cloudHost takes that value right after setHostAddress.
LocalBed::~LocalBed() {
  m_away.reset();
  stopDevice();
  m_deviceHttp.reset();
  m_cloud.reset();
  m_cloudSilence.reset();
  if (m_cloudHost == kCloudHostName) removeHost(m_cloudHost);
}

std::string LocalBed::sharePath() const { return m_minidlna ? m_minidlna->mediaDir() : std::string(); }

// Empty until start() has settled the host. The port is the one startCloud() read back from the
// running double, so the URL is complete only after that call.
std::string LocalBed::cloudUrl() const {
  if (m_cloudHost.empty()) return std::string();
  return "https://" + m_cloudHost + ":" + std::to_string(m_cloudPort);
}

std::string LocalBed::caFile() const { return m_ca ? m_ca->caFile() : std::string(); }

void LocalBed::start() {
  // Created first but started near the end: its media folder is what the samples are written to
  // and what smbd shares, and its scan should find all of the files in place.
  m_minidlna = std::make_unique<MinidlnaServer>();
  m_samples = fillSampleShare(m_minidlna->mediaDir(), m_options.largeFileMegabytes, m_options.tourSamples);
  if (m_options.fillShare) m_options.fillShare(m_minidlna->mediaDir());
  writeFile(passwordFile(), m_options.password + "\n", 0600);

  m_ca = std::make_unique<TestCa>(m_root.path(), "testbed");
  CloudServiceDouble::Options& cloud = m_cloudOptions;
  const std::size_t colon = m_options.cloudAddress.rfind(':');
  cloud.address = m_options.cloudAddress.substr(0, colon);
  cloud.port = static_cast<std::uint16_t>(std::stoi(m_options.cloudAddress.substr(colon + 1)));
  // The service by its name, as the product's default names it, where this
  // process resolves names of its own; its certificate is for both.
  m_cloudHost = cloud.address;
  if (m_options.cloudHostName && privateNames()) {
    setHostAddress(kCloudHostName, cloud.address);
    m_cloudHost = kCloudHostName;
  }
  TestCertificate cert = m_ca->issue("testbed-cloud", cloudCertificateNames(cloud.address));
  cloud.certFile = cert.certFile;
  cloud.keyFile = cert.keyFile;
  cloud.user = m_options.user;
  cloud.password = m_options.password;
  cloud.accountName = m_options.user + "-p2p";
  cloud.tokens = std::make_shared<TokenRegistry>();
  const CloudDevice device =
      accountDevice(m_options.user, m_options.deviceId, m_options.deviceName, "c1", "SN0001", m_options.deviceAddress);
  // Has to be in the list before startCloud(), which registers with the new double whatever the
  // list holds.
  m_cloudDevices.push_back(device);
  startCloud();

  DeviceHttpDouble::Options http;
  http.address = m_options.deviceAddress;
  // The same serial as in the cloud listing, so both describe one device.
  http.serial = device.serial;
  http.shares = {{m_options.share, "/mnt/HD/" + m_options.share, true}};
  http.ownerHome = "/home/" + m_options.user;
  http.tokens = cloud.tokens;
  if (m_options.port10000Trickles) http.port10000 = DeviceHttpDouble::Port10000::Trickles;

  SmbdOptions smb;
  smb.address = m_options.deviceAddress;
  smb.user = m_options.user;
  smb.password = m_options.smbPassword.empty() ? m_options.password : m_options.smbPassword;
  smb.share.name = m_options.share;
  smb.share.path = m_minidlna->mediaDir();
  smb.extraShares = m_options.extraShares;
  smb.extraUsers = m_options.extraSmbUsers;
  smb.rpcHelpersOnDemand = m_options.smbdRpcHelpersOnDemand;
  // hangingSmbAfterSession counts only together with hangingSmb. With both, smbd moves to 1445 and
  // the hanging port takes 445 in front of it; with hangingSmb alone no smbd is made and m_smbd
  // stays null, which is why the methods below test it.
  if (m_options.hangingSmb && m_options.hangingSmbAfterSession) {
    smb.port = kSmbPortBehindTheHang;
    m_smbd = std::make_unique<SmbdServer>(smb);
    m_smbd->start();  // adds the device's address to lo first
    m_hangingSmb = std::make_unique<HangingSmbPort>(m_options.deviceAddress, kSmbPort, m_options.deviceAddress,
                                                    kSmbPortBehindTheHang);
  } else if (m_options.hangingSmb) {
    m_hangingSmb = std::make_unique<HangingSmbPort>(m_options.deviceAddress, kSmbPort);
  } else {
    m_smbd = std::make_unique<SmbdServer>(smb);
    m_smbd->start();  // adds the device's address to lo first
  }
  m_deviceHttp = std::make_unique<DeviceHttpDouble>(http);
  m_minidlna->start(m_options.mediaScanLimit);
  // Comes after startCloud() and the creation of m_ca, because startAwayDevice uses both.
  if (m_options.awayDevice) startAwayDevice(cloud.accountName, cloud.tokens);
}

// A new double knows no devices, so the whole list is registered again, including the away device
// once it has been added.
void LocalBed::startCloud() {
  m_cloud = std::make_unique<CloudServiceDouble>(m_cloudOptions);
  m_cloudPort = m_cloud->port();
  for (const CloudDevice& device : m_cloudDevices) m_cloud->addDevice(device);
}

// Losing the name leaves the double running and only removes the host entry. Dropping the port
// destroys the double before the silent port binds the same address and port, so m_cloud is null
// and cloud() must not be called until restoreCloud(). A repeated port cut does nothing.
void LocalBed::cutCloud(CloudOutage how) {
  if (how == CloudOutage::kNameUnresolvable) {
    if (m_cloudHost != kCloudHostName)
      throw std::logic_error("test bed: the cloud service is reached by its address, not by a name");
    removeHost(m_cloudHost);
    return;
  }
  if (m_cloudSilence) return;
  m_cloud.reset();
  m_cloudSilence = std::make_unique<SilentPort>(m_cloudOptions.address, m_cloudPort);
}

// Undoes either outage, or both. The silent port must go before the double can bind its address
// again, and m_cloudPort is written back into the options so that cloudUrl() stays the same. The
// options still hold the original token registry, which the device's HTTP side uses too.
void LocalBed::restoreCloud() {
  if (m_cloudHost == kCloudHostName) setHostAddress(m_cloudHost, m_cloudOptions.address);
  if (!m_cloudSilence) return;
  m_cloudSilence.reset();
  m_cloudOptions.port = m_cloudPort;
  startCloud();
}

void LocalBed::startAwayDevice(const std::string& peerUser, std::shared_ptr<TokenRegistry> tokens) {
  AwayDevice::Options away;
  away.deviceId = m_options.awayDeviceId;
  away.deviceName = m_options.awayDeviceName;
  away.user = m_options.user;
  away.password = m_options.password;
  away.peerUser = peerUser;
  away.share = m_options.share;
  away.relayed = m_options.awayRelayed;
  away.largeFileMegabytes = m_options.largeFileMegabytes;
  away.tourSamples = m_options.tourSamples;
  away.ca = m_ca.get();
  away.tokens = std::move(tokens);

  // The address the device has at home: the search for it on this network
  // finds nothing, so the device is reached through the tunnel.
  m_cloudDevices.push_back(
      accountDevice(m_options.user, away.deviceId, away.deviceName, "c2", away.serial, m_options.awayHomeAddress));
  // The cloud double is already running, so the device is registered directly; the entry in
  // m_cloudDevices is for a later startCloud().
  m_cloud->addDevice(m_cloudDevices.back());

  m_away = std::make_unique<AwayDevice>(away);
  m_away->start();
}

// The objects are stopped but not destroyed, so startSmbd(), logs() and sharePath() still work
// afterwards. The HTTP side is left running.
void LocalBed::stopDevice() {
  if (m_smbd) m_smbd->stop();
  releaseHangingSmb();
  if (m_minidlna) m_minidlna->stop();
}

void LocalBed::startSmbd() {
  if (m_smbd && !m_smbd->running()) m_smbd->start();
}

void LocalBed::killSmbd() {
  if (m_smbd) m_smbd->kill();
}

void LocalBed::freezeMedia() {
  if (m_minidlna) m_minidlna->freeze();
}

void LocalBed::thawMedia() {
  if (m_minidlna) m_minidlna->thaw();
}

void LocalBed::killAwayNode() {
  if (m_away) m_away->killNode();
}

void LocalBed::releaseHangingSmb() {
  if (m_hangingSmb) m_hangingSmb->release();
}

// A port that is still hanging counts as a running device too, even when there is no smbd.
bool LocalBed::deviceRunning() {
  return (m_smbd && m_smbd->running()) || (m_hangingSmb && m_hangingSmb->hanging()) ||
         (m_minidlna && m_minidlna->running());
}

// Selects the device by its display name. The folder and download paths serve both targets,
// because the away device is set up with the same share name and large-file size. The peer options
// are added whenever an away device exists, also for the home target.
std::vector<std::string> LocalBed::coreArguments(bool offlineCheck, Target target) const {
  const bool away = target == Target::kAway;
  std::vector<std::string> args{"--cloud",
                                cloudUrl(),
                                "--ca",
                                caFile(),
                                "--user",
                                m_options.user,
                                "--password-file",
                                passwordFile(),
                                "--connection-type",
                                "wifi",
                                "--data",
                                dataDir(target),
                                "--device",
                                away ? m_options.awayDeviceName : m_options.deviceName,
                                "--folder",
                                mediaFolder(),
                                "--download",
                                largeFile(),
                                "--expect-media"};
  if (offlineCheck) args.push_back("--offline-check");
  const std::vector<std::string> peer = peerArguments();
  args.insert(args.end(), peer.begin(), peer.end());
  return args;
}

// For example, args {"--device", "Home NAS", "--expect-media"} with more {"--device=Away NAS"}
// gives {"--expect-media", "--device=Away NAS"}: the old option goes together with its value, and
// the new one is appended. Options repeated within more itself are all kept.
std::vector<std::string> LocalBed::withOptions(std::vector<std::string> args,
                                               const std::vector<std::string>& more) {
  // Cuts at the first '=', or keeps the whole text when there is none, so "--device" and
  // "--device=x" count as the same option.
  const auto nameOf = [](const std::string& arg) { return arg.substr(0, arg.find('=')); };
  const auto given = [&](const std::string& arg) {
    return arg.rfind("--", 0) == 0 && std::any_of(more.begin(), more.end(), [&](const std::string& m) {
             return nameOf(m) == nameOf(arg);
           });
  };
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!given(args[i])) {
      kept.push_back(args[i]);
      continue;
    }
    // A separate value is skipped only if the option has no '=' and the next argument does not
    // begin with "--". A bare flag such as "--expect-media" therefore never swallows the option
    // after it.
    const bool valueFollows =
        args[i].find('=') == std::string::npos && i + 1 < args.size() && args[i + 1].rfind("--", 0) != 0;
    if (valueFollows) ++i;
  }
  kept.insert(kept.end(), more.begin(), more.end());
  return kept;
}

std::vector<std::string> LocalBed::peerArguments() const {
  return m_away ? m_away->coreArguments() : std::vector<std::string>();
}

std::string LocalBed::description() const {
  std::ostringstream text;
  text << "test bed: cloud account service at " << cloudUrl() << " (CA " << caFile() << "), account \""
       << m_options.user << "\"\n"
       << "test bed: device \"" << m_options.deviceName << "\" (id " << m_options.deviceId << ") at "
       << m_options.deviceAddress << ": smbd (SMB1) with share \"" << m_options.share << "\" (" << sharePath()
       << "), minidlna on port 8200, HTTP side on ports 80 and 10000\n";
  if (m_away) text << m_away->description();
  return text.str();
}

// Peers that were not made are left out, so this also works after start() failed halfway.
std::string LocalBed::logs() const {
  std::string text;
  if (m_smbd) {
    const std::string log = m_smbd->log();
    // Keeps the last 3000 bytes: a log of 5000 is cut from offset 2000, a shorter one is taken
    // whole.
    text += "--- smbd log (end)\n" + log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  if (m_minidlna) text += "--- minidlna log\n" + m_minidlna->log();
  if (m_away) text += m_away->logs();
  return text;
}

}  // namespace halvio::test
