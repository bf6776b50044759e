#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "doubles/cloud/cloud_service_double.h"
#include "e2e/sample_share.h"
#include "peers/smbd_server.h"
#include "peers/temp_dir.h"

namespace halvio::test {

class AwayDevice;
class CloudServiceDouble;
class DeviceHttpDouble;
class HangingSmbPort;
class MinidlnaServer;
class SilentPort;
class TestCa;
class TokenRegistry;

// The whole local test bed in the calling process's network namespace (which
// must be a private one): the cloud account service double on
// 127.0.0.1:8443, reached by its host name (kCloudHostName, resolved by this
// process's own name files, support/host_names.h, where it has them) with a
// certificate for that name, with one account and one device, the device's HTTP side on
// its address, a real smbd on that address with a sample share, and minidlna
// over the same files, so that media items pair with the files.
//
// With Options::awayDevice the account has a second device, "Away NAS", away
// from home: the cloud service lists it with an address of its home network
// that nothing here reaches, and the device is an AwayDevice (the
// peer-network doubles and the far-end node with its own smbd, minidlna and
// HTTP side), reachable only through the tunnel.
//
// Not thread-safe: one owner thread. The destructor stops every process it
// started, by its id.
class LocalBed {
 public:
  struct Options {
    std::string user = "alice";
    std::string password = "halvio-pw";
    // The password the device's smbd takes for the user; empty: the
    // account's (one the client does not have makes smbd refuse it).
    std::string smbPassword;
    std::string deviceId = "halvio-nas";  // the device's key (cloud user name)
    std::string deviceName = "Home NAS";  // its alias
    std::string deviceAddress = "127.0.0.2";
    std::string share = "Public";
    std::string cloudAddress = "127.0.0.1:8443";
    // The service is reached by its host name (kCloudHostName), where this
    // process has name files of its own; false: by its address.
    bool cloudHostName = true;
    unsigned largeFileMegabytes = 24;
    // More shares of the device's smbd (e.g. one only another SMB account
    // may use) and those accounts.
    std::vector<SmbdShare> extraShares;
    std::vector<SmbdUser> extraSmbUsers;
    // Also a short video with sound made by ffmpeg ("Videos/clip.mp4") and an
    // empty folder "Camera" for photo backups: what the application's tour
    // shows.
    bool tourSamples = false;
    // Also the device away from home, and whether its links go through the
    // relay (the phone shows relay instead of VPN).
    bool awayDevice = false;
    bool awayRelayed = false;
    std::string awayDeviceId = "halvio-away";
    std::string awayDeviceName = "Away NAS";
    // The address the cloud service reports for the away device: one of its
    // home network (a documentation address: no route here leads there).
    std::string awayHomeAddress = "192.0.2.40";
    // More files for the home device's share, written into its folder (the
    // argument) after the samples and before smbd and minidlna start, so that
    // the media server indexes them too; and how long its scan may take.
    std::function<void(const std::string& shareDir)> fillShare;
    std::chrono::seconds mediaScanLimit{30};
    // A device that hangs: in place of smbd, its SMB port (445) takes
    // connections and answers nothing but keep-alives (HangingSmbPort), so
    // that the client's share list waits until releaseHangingSmb. Its HTTP
    // side and media server run as usual, so it connects.
    bool hangingSmb = false;
    // With hangingSmb: the device hangs only once a session is set up. Its
    // smbd runs (on another port of its address), and its SMB port passes
    // each connection on to it until the client's first request past the
    // session (the share list's, a folder's), from which it hangs.
    bool hangingSmbAfterSession = false;
    // The device's port 10000 answers its check a byte a second: the check
    // outlasts any short time limit.
    bool port10000Trickles = false;
    // false: smbd lists its shares itself (the client's RAP fallback)
    // instead of through the RPC helpers it starts on demand, which can take
    // seconds on a loaded machine: for tests whose time limit is short.
    bool smbdRpcHelpersOnDemand = true;
  };

  // Which of the bed's devices halvio-core is pointed at.
  enum class Target { kHome, kAway };

  // One file of the sample share, as the bed wrote it.
  using SampleFile = halvio::test::SampleFile;

  explicit LocalBed(Options options);
  LocalBed() : LocalBed(Options()) {}
  ~LocalBed();
  LocalBed(const LocalBed&) = delete;
  LocalBed& operator=(const LocalBed&) = delete;

  // Fills the share, then starts the cloud double, the device's HTTP side,
  // minidlna (waiting for its scan) and smbd. Throws std::runtime_error with
  // the failing peer's log when one does not come up.
  void start();
  // Stops the device: smbd and minidlna, by their ids. Idempotent.
  void stopDevice();
  // Starts the device's smbd again after stopDevice (same shares and
  // files; minidlna stays stopped). Nothing with a hanging SMB port alone;
  // behind one that hangs after the session, smbd on its own port.
  void startSmbd();
  // Kills the device's smbd (SIGKILL, as a crashed server; minidlna runs
  // on). startSmbd starts it again. Idempotent.
  void killSmbd();
  // Freezes the device's minidlna (SIGSTOP: its port takes connections and
  // nothing answers, as a media server that hangs); thawMedia lets it go on.
  // The bed thaws it before it stops it.
  void freezeMedia();
  void thawMedia();
  // How the cloud service goes out of reach, as a home without the
  // internet sees it: its port drops every SYN (a connect waits its whole
  // limit), or its host name is no longer known and no name server is
  // reachable ("Temporary failure in name resolution"; only where the
  // service is reached by its name).
  enum class CloudOutage { kPortDropped, kNameUnresolvable };
  // The cloud service is out of reach as how says until restoreCloud();
  // its account and devices stay as they were. The port dropped: the
  // service's double is stopped (what it logged goes with it) and a silent
  // port takes its address.
  void cutCloud(CloudOutage how);
  void restoreCloud();
  // Kills the away device's node (as a crashed device: its links drop and it
  // is offline from then on). Idempotent; nothing without the away device.
  void killAwayNode();
  // Whether smbd or minidlna still runs.
  bool deviceRunning();
  // With Options::hangingSmb: ends the hang (connections waiting on the SMB
  // port are reset, later ones refused). Idempotent.
  void releaseHangingSmb();

  const Options& options() const { return m_options; }
  // "https://NAME:8443" (or with the address, where the name is not
  // resolved here).
  std::string cloudUrl() const;
  std::string caFile() const;
  // A fresh data folder for the client below the bed's folder (one for each
  // device halvio-core is pointed at: one process at a time uses a folder),
  // reached through a link of the bed's user, as many users' homes are
  // (folderBehindLink): every run against the bed goes through it.
  std::string dataDir(Target target = Target::kHome) const {
    return m_home + (target == Target::kHome ? "/client" : "/client-away");
  }
  // Local folder holding the share's files.
  std::string sharePath() const;
  const std::vector<SampleFile>& sampleFiles() const { return m_samples; }
  // The folder with media files and the large file to download, as
  // "Share/path" for halvio-core's --folder and --download.
  std::string mediaFolder() const { return m_options.share + "/Holiday 2024"; }
  std::string largeFile() const { return m_options.share + "/Archive/photos-2023.zip"; }
  // A media file any player plays, for halvio-core's --stream.
  std::string playableFile() const { return m_options.share + "/Music/song.wav"; }

  // The arguments of halvio-core for this bed (without the program itself),
  // pointed at one device; the password comes from a file of the bed's
  // (0600). With offlineCheck, the program waits for the device to be
  // stopped (see runCore) and lists the folder offline. With the away device
  // they carry the peer-network options too.
  std::vector<std::string> coreArguments(bool offlineCheck = true, Target target = Target::kHome) const;
  // args with more after them, each option more gives taking the place of
  // the same option in args (with its value): halvio-core refuses an option
  // given twice. Values in args never begin with "--".
  static std::vector<std::string> withOptions(std::vector<std::string> args,
                                              const std::vector<std::string>& more);
  // The peer-network options of halvio-core and halvio (empty without the
  // away device).
  std::vector<std::string> peerArguments() const;
  std::string passwordFile() const { return m_root.path() + "/password"; }
  // Lines describing how to reach the bed by hand.
  std::string description() const;
  // The device's smbd (after start(); none with Options::hangingSmb alone).
  const SmbdServer& smbd() const { return *m_smbd; }
  SmbdServer& smbd() { return *m_smbd; }  // to stop it and start it again
  // The peers' logs, for a failure report.
  std::string logs() const;
  // The cloud account service double (after start()), for its fault switches.
  CloudServiceDouble& cloud() { return *m_cloud; }
  // The away device (after start(), with Options::awayDevice).
  AwayDevice& away() { return *m_away; }
  const AwayDevice& away() const { return *m_away; }
  bool hasAwayDevice() const { return m_away != nullptr; }

 private:
  void startAwayDevice(const std::string& peerUser, std::shared_ptr<TokenRegistry> tokens);
  void startCloud();

  Options m_options;
  TempDir m_root;
  std::string m_home;  // the link the clients' data folders lie behind
  std::vector<SampleFile> m_samples;
  std::unique_ptr<TestCa> m_ca;
  std::unique_ptr<MinidlnaServer> m_minidlna;
  std::unique_ptr<SmbdServer> m_smbd;
  std::unique_ptr<HangingSmbPort> m_hangingSmb;
  std::unique_ptr<CloudServiceDouble> m_cloud;
  std::string m_cloudHost;  // the name (or address) cloudUrl names
  std::uint16_t m_cloudPort = 0;
  CloudServiceDouble::Options m_cloudOptions;
  std::vector<CloudDevice> m_cloudDevices;  // the account's, as the service lists them
  std::unique_ptr<SilentPort> m_cloudSilence;  // in the service's place while its port drops
  std::unique_ptr<DeviceHttpDouble> m_deviceHttp;
  std::unique_ptr<AwayDevice> m_away;
};

}  // namespace halvio::test
