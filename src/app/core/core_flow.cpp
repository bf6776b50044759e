// GCC 12 reports a false "may be used uninitialized" inside Boost.Signals2's
// connect (its slot group key).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "app/core/core_flow.h"

#include <algorithm>
#include <atomic>
#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <boost/thread/thread.hpp>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <istream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/core/folder_listing.h"
#include "app/core/listing_entry.h"
#include "app/core/peer_manager_choice.h"
#include "app/core/stop_request.h"
#include "cloud/cloud_settings.h"
#include "media/streaming/mime_types.h"
#include "media/streaming/serve_file.h"
#include "media/streaming/streaming_server.h"
#include "media/upnp_object.h"
#include "model/device.h"
#include "model/file.h"
#include "model/file_cache.h"
#include "model/media_server_client.h"
#include "model/model.h"
#include "model/share.h"
#include "model/transfer_manager.h"
#include "p2p/p2p_manager.h"
#include "platform/byte_size.h"
#include "platform/localized.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/photo_file_rules.h"
#include "platform/printable_text.h"
#include "platform/seconds_text.h"
#include "platform/settings_file.h"
#include "platform/url.h"
#include "smb/connection_factory.h"
#include "smb/smb_error.h"

namespace {

// How long a cancelled download may take to end (it gives its connection up
// at once; this only guards the run against a thread that cannot be woken).
constexpr std::chrono::seconds kCancelledDownloadEnd{5};

const char* stateText(Device::State state) {
  switch (state) {
    case Device::Connecting:
      return "connecting";
    case Device::Connected:
      return "connected";
    case Device::Disconnecting:
      return "disconnecting";
    case Device::Disconnected:
      return "disconnected";
    case Device::SignedOut:
      return "signed out";
    default:
      return "unknown";
  }
}

// What the account service last reported about the device (DeviceInfo::online).
const char* serviceText(std::int32_t online) {
  switch (online) {
    case 0:
      return "signed out of the peer network";
    case 1:
      return "online";
    case 2:
      return "offline";
    default:
      return "not known";
  }
}

const char* connectionText(std::int32_t type) {
  switch (type) {
    case Device::Lan:
      return "over the local network (LAN)";
    case Device::Relay:
      return "through the relay server";
    case Device::Vpn:
      return "through the peer-to-peer tunnel";
    default:
      return "in no known way";
  }
}

std::string joinPath(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) path += (i ? "/" : "") + parts[i];
  return path;
}

// The files of a listing a media server serves: pictures, sounds and videos
// by their names' extensions.
int mediaFiles(const FolderListing& listing) {
  int count = 0;
  for (const auto& child : listing.children) {
    if (child->isFolder()) continue;
    const std::string& name = child->name();
    const std::size_t dot = name.rfind('.');
    const std::string type =
        dot == std::string::npos ? std::string() : http::server::mime_types::extension_to_type(name.substr(dot));
    const bool media = type.compare(0, 6, "image/") == 0 || type.compare(0, 6, "audio/") == 0 ||
                       type.compare(0, 6, "video/") == 0 || halvio::hasPhotoOrVideoExtension(name);
    count += media ? 1 : 0;
  }
  return count;
}

// "1 file", "2 files".
std::string counted(int count, const std::string& noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// A one-shot flag with a timed wait, set from a worker thread.
class OneShot {
 public:
  void set() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_set = true;
    m_changed.notify_all();
  }
  bool waitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, limit, [this] { return m_set; });
  }
  // The same, but throws StopRequested as soon as stop is requested.
  bool waitFor(std::chrono::milliseconds limit, const StopRequest& stop) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      if (m_set) return true;
      if (stop.requested()) throw StopRequested{stop.signal()};
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      m_changed.wait_for(
          lock, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_set = false;
};

// One line of in, read on a thread of its own so that a stop ends the wait
// (a read of standard input cannot be interrupted). The reader outlives the
// wait when the stop comes first; in must stay valid until it ends (std::cin
// does). False at the end of the input.
bool readLineOrStop(std::istream& in, std::string& line, const StopRequest& stop) {
  struct Shared {
    OneShot done;
    std::string line;
    bool ok = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([&in, shared] {
    std::string text;
    const bool ok = static_cast<bool>(std::getline(in, text));
    shared->line = text;
    shared->ok = ok;
    shared->done.set();  // the flag's lock publishes line and ok
  }).detach();
  while (!shared->done.waitFor(std::chrono::hours(1), stop)) {
  }
  line = shared->line;
  return shared->ok;
}

// Waits until in ends, read on a thread of its own as readLineOrStop reads
// (with the same lifetime rule); throws StopRequested when stop comes first.
void waitForInputEnd(std::istream& in, const StopRequest& stop) {
  auto ended = std::make_shared<OneShot>();
  std::thread([&in, ended] {
    in.ignore(std::numeric_limits<std::streamsize>::max());  // to the end (or a read error)
    ended->set();
  }).detach();
  while (!ended->waitFor(std::chrono::hours(1), stop)) {
  }
}

// The control server as the run reaches it.
struct P2PSettingsText {
  std::string control;
};
P2PSettingsText peerServicesText(const CoreOptions& options) {
  const P2PManagerSettings settings = peerManagerSettings(options);
  return P2PSettingsText{settings.control_host + ":" + std::to_string(settings.control_port)};
}

std::string signalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// Which sign-in an error of the Model is about, in words (its type).
const char* signInErrorKind(std::int32_t type) {
  switch (type) {
    case 1:
      return "the peer network's sign-in failed";
    case 2:
      return "the cloud service's sign-in failed";
    case 3:
      return "the sign-in was refused before the cloud service was asked";
    case 4:
      return "the sign-out failed";
    default:
      return "no sign-in error was recorded";
  }
}

// Where the sign-in left the program, in words (the Model's state).
const char* signInStateText(int state) {
  switch (state) {
    case Model::State::Initial:
      return "signed out";
    case Model::State::Cached:
      return "in the offline view of the stored user";
    case Model::State::Login:
      return "still signing in";
    case Model::State::Online:
      return "signed in";
    case Model::State::Logout:
      return "signing out";
    default:
      return "in no known state";
  }
}

// "cause (the Model reports "text")": the cause first, and once: the
// Model's text is left out where it only wraps the cause ("Cannot sign in:
// CAUSE"). Which sign-in failed and where that left the program are for the
// log, in words.
std::string signInFailure(const Model::Error& error, int state, const std::string& user) {
  HALVIO_LOG("Core: sign-in failed: " << halvio::quotedForLog(error.what()) << " ("
                                      << signInErrorKind(error.type()) << "; now " << signInStateText(state) << ")");
  const std::string message = error.what();
  // A refusal of the account: the service's status stays in the log.
  if (message == halvio::localizedString("INVALID_CREDENTIALS"))
    return "wrong user name or password: the service refused the sign-in of " + user;
  if (error.cause().empty()) return message.empty() ? "not signed in" : message;
  return error.cause();
}

// Why the data folder cannot hold the database and the file cache, in
// words: a file system error names the folder and the cause, not the call.
PrintedText dataFolderCause(const std::exception& e) {
  if (const auto* fsError = dynamic_cast<const boost::filesystem::filesystem_error*>(&e)) {
    const std::string path = fsError->path1().string();
    return (path.empty() ? PrintedText() : "cannot make or open " + PrintedText::path(path) + ": ") +
           fsError->code().message();
  }
  return e.what();
}

// "1.5 MB" and the like, for the progress line.
std::string shortSize(double bytes) {
  return halvio::formatByteSize(bytes > 0 ? static_cast<std::uint64_t>(bytes) : 0);
}

}  // namespace

CoreFlow::CoreFlow(const CoreOptions& options, StepReport& report, std::istream& in, bool inIsTerminal,
                   StopRequest& stop)
    : m_options(options), m_report(report), m_in(in), m_inIsTerminal(inIsTerminal), m_stop(stop) {}

CoreFlow::~CoreFlow() {
  endPeerSignIn();
  // A run that ended before its stream closes the port it took.
  if (m_streamPortTaken) http::server::stopServing();
  m_device.reset();
  if (m_model) Model::destroyInstance();
}

std::chrono::milliseconds CoreFlow::timeout() const {
  // The options hold the value within 1 s to one day.
  return std::chrono::milliseconds(std::llround(m_options.timeoutSeconds * 1000));
}

int CoreFlow::stoppedIn(const char* step, int signal) {
  m_report.failed(step, aboutSubject("stopped by " + signalName(signal)));
  return 128 + signal;
}

PrintedText CoreFlow::aboutSubject(const PrintedText& cause) const {
  return m_subject.plain().empty() ? cause : m_subject + ": " + cause;
}

int CoreFlow::run() {
  const int status = runSteps();
  endPeerSignIn();
  return status;
}

int CoreFlow::runSteps() {
  struct Step {
    const char* what;
    void (CoreFlow::*body)();
    bool wanted;
  };
  const Step steps[] = {
      {"stream", &CoreFlow::takeStreamPort, !m_options.stream.empty()},
      {"data folder", &CoreFlow::openDataFolder, true},
      {"sign in", &CoreFlow::signIn, true},
      {"devices", &CoreFlow::showDevices, true},
      {"connect", &CoreFlow::connectDevice, true},
      {"shares", &CoreFlow::showShares, true},
      {"folder listing", &CoreFlow::openFolder, true},
      {"download", &CoreFlow::downloadFile, !m_options.download.empty()},
      {"stream", &CoreFlow::streamFile, !m_options.stream.empty()},
      {"offline listing", &CoreFlow::listOffline, m_options.offlineCheck},
  };
  for (const Step& step : steps) {
    if (!step.wanted) continue;
    m_subject = PrintedText();
    notePeerNetwork();
    try {
      // A step that waits inside the core (the sign-in) ends when its
      // exchange is given up, or with what it got; the stop then shows.
      if (m_stop.requested()) throw StopRequested{m_stop.signal()};
      (this->*step.body)();
      notePeerNetwork();
    } catch (const StopRequested& stop) {
      return stoppedIn(step.what, stop.signal);
    } catch (const std::exception& e) {
      // A step that a stop broke off (a cancelled download ends with its
      // own error, perhaps before the wait saw the stop) ends as stopped.
      if (m_stop.requested()) return stoppedIn(step.what, m_stop.signal());
      const auto* failed = dynamic_cast<const StepFailed*>(&e);
      m_report.failed(step.what, aboutSubject(failed ? failed->text() : PrintedText(e.what())));
      m_failureSaidInFull = dynamic_cast<const StepSaidInFull*>(&e) != nullptr;
      return step.body == &CoreFlow::openDataFolder ? kDataFolderUnusable : kFailed;
    }
  }
  if (m_stop.requested()) {
    m_report.note("stopped by " + signalName(m_stop.signal()) + " after the last step");
    return 128 + m_stop.signal();
  }
  return m_report.warnings() ? kWorkedWithWarnings : kWorked;
}

void CoreFlow::takeStreamPort() {
  // Before anything is sent: a port another program holds fails the run
  // here, not after the sign-in, the listings and the download.
  try {
    StreamingServer::instance().start();
  } catch (const std::exception& e) {
    throw StepFailed(StreamingServer::failureText(e) + "; nothing was sent");
  }
  m_streamPortTaken = true;
}

void CoreFlow::openDataFolder() {
  CloudSettings settings = Model::cloudSettings();
  settings.baseUrl = m_options.cloudUrl;
  settings.caFile = m_options.caFile;
  // Every request to the service waits no longer than a step may.
  settings.timeout = std::min(settings.timeout, timeout());
  Model::setCloudSettings(settings);
  // Nor does an exchange with a device's media server, as a whole.
  MediaServerClient::setExchangeLimit(timeout());
  // The file cache and the database are set up in the data folder before
  // anything is sent; a folder that cannot hold them is named, in a step of
  // its own (it prints a line only when it fails).
  try {
    // The limit the application keeps in the same data folder's settings,
    // taken as the application takes it.
    m_cacheSize = halvio::cacheSizeSetting(halvio::settingsFilePath());
    FileCache::instance(halvio::fileCacheDirectory().c_str(),
                        static_cast<unsigned long>(m_cacheSize.megabytes))
        .limit = halvio::cacheLimitBytes(m_cacheSize.megabytes);
    // The peer network's sign-in runs inside the cloud sign-in (after the
    // device list); whatever it gives, devices on the local network are used.
    installPeerManager(m_options);
    m_model = Model::instance();
    m_devicesStoredBefore = !m_model->devices().empty();
  } catch (const std::exception& e) {
    throw StepFailed(PrintedText::path(m_options.dataDir) + " cannot hold the database and the file cache: " +
                     dataFolderCause(e) + " (nothing was sent)");
  }
  if (m_cacheSize.notUnderstood)
    m_report.warn(CoreWarning::kCacheSize, "the cache size is not understood: " + cacheSizeWords());
}

void CoreFlow::signIn() {
  m_model->start(m_options.connectionType);
  // The Model signs in to the service, fetches the device list, then signs
  // in to the peer network: the step ends with the device list, so that a
  // peer network that is slow or silent delays nothing at home.
  std::promise<void> returned;
  m_signInReturned = returned.get_future();
  m_signInThread = std::thread([model = m_model, user = m_options.user, password = m_options.password,
                                returned = std::move(returned)]() mutable {
    try {
      model->login(user, password);
    } catch (const std::exception& e) {
      HALVIO_LOG("Core: the sign-in failed: " << halvio::quotedForLog(e.what()));
    }
    returned.set_value();
  });
  while (m_signInReturned.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
    if (m_model->state() == Model::State::Online && m_model->devicesFetched()) break;
    // A stop gives the sign-in's exchanges up: it returns at once.
    if (m_stop.requested()) {
      m_signInReturned.wait();
      throw StopRequested{m_stop.signal()};
    }
  }
  if (m_model->state() == Model::State::Cached && m_model->reachesDevicesOffline()) {
    // The service out of reach for want of the internet: the devices
    // stored in the data folder are reached at home without it.
    m_report.ok("not signed in: the cloud service at " + PrintedText::address(m_options.cloudUrl) +
                " is not reached; the devices stored in the data folder are used");
    m_report.warn(CoreWarning::kCloudNotReached,
                  "the cloud service is not reached (" + m_model->serviceOutage() + "): the devices stored in " +
                      PrintedText::path(m_options.dataDir) + " are reached on the local network without it");
    return;
  }
  if (m_model->state() != Model::State::Online) {
    m_signInReturned.wait();  // it ends with the failure
    throw StepFailed(signInFailure(m_model->lastError(), m_model->state(), m_options.user));
  }
  m_report.ok("signed in as " + m_options.user + " at " + PrintedText::address(m_options.cloudUrl));
  if (signInReturned()) {
    m_report.detail(peerNetworkLine());
    return;
  }
  m_peerLinePending = true;
  m_report.detail("peer network: signing in at " + peerServicesText(m_options).control +
                  "; devices on the local network do not wait for it");
}

bool CoreFlow::signInReturned() const {
  return m_signInReturned.valid() &&
         m_signInReturned.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
}

void CoreFlow::notePeerNetwork() {
  if (!m_peerLinePending || !signInReturned()) return;
  m_peerLinePending = false;
  // A line of its own, never indented like a listing's entry.
  m_report.note(peerNetworkLine());
}

void CoreFlow::endPeerSignIn() {
  if (!m_signInThread.joinable()) return;
  // After a stop its exchanges are given up and it ends by itself, with its
  // cause; else the run is over and a sign-in still running is given up
  // (its start cut short, its registration ended), so the Model can go.
  if (m_stop.requested()) m_signInReturned.wait_for(std::chrono::seconds(1));
  P2PManager* p2p = m_model ? m_model->p2p() : nullptr;
  bool givenUp = false;
  while (!signInReturned()) {
    // Once it has begun: a sign-out before it would leave it to run.
    if (p2p && p2p->state() == P2PManager::LoggingIn) {
      p2p->logout();
      givenUp = true;
    }
    m_signInReturned.wait_for(std::chrono::milliseconds(20));
  }
  m_signInThread.join();
  if (!m_peerLinePending) return;
  m_peerLinePending = false;
  m_report.note(givenUp ? "peer network: still signing in at " + peerServicesText(m_options).control +
                              " when the run ended; the sign-in is given up"
                        : peerNetworkLine());
}

std::string CoreFlow::peerNetworkLine() const {
  const P2PSettingsText where = peerServicesText(m_options);
  P2PManager* p2p = m_model->p2p();
  if (p2p && p2p->state() == P2PManager::LoggedIn) return "peer network: signed in at " + where.control;
  const std::string why = m_model->peerNetworkError();
  if (p2p && p2p->state() == P2PManager::Idle && why.empty())
    return m_model->lastRefreshError().empty()
               ? "peer network: not signed in (the account lists no devices)"
               : "peer network: not signed in (the device list could not be fetched)";
  const std::string reached =
      m_options.connectionType == Model::ConnectionWiFi
          ? "; devices on the local network are reached all the same, devices away from home are not"
          : std::string("; no device can be reached (with the connection type ") + connectionTypeName() +
                " the local network is not tried)";
  return "peer network: NOT signed in: " + (why.empty() ? std::string("no peer-to-peer manager") : why) +
         reached;
}

void CoreFlow::showDevices() {
  std::vector<boost::shared_ptr<Device>> devices = m_model->devices();
  const std::string refreshError = m_model->lastRefreshError();
  if (devices.empty() && !refreshError.empty())
    throw StepFailed(refreshError + " (the device list could not be fetched)");
  if (devices.empty() && m_model->state() != Model::State::Online)
    throw StepFailed("the data folder " + PrintedText::path(m_options.dataDir) +
                     " holds no devices, and the cloud service that lists them is not reached");
  if (devices.empty()) throw StepFailed("the account lists no devices");
  if (m_options.device.empty()) {
    m_device = devices.front();
  } else {
    // By id, else by name as shares and files are found: the exact name,
    // else the one that is the same without regard to case.
    std::vector<std::string> names;
    for (const auto& device : devices) {
      names.push_back(device->name());
      if (!m_device && device->id() == m_options.device) m_device = device;
    }
    const std::vector<std::size_t> found =
        m_device ? std::vector<std::size_t>() : matchingNames(names, m_options.device);
    if (found.size() > 1)
      throw StepSaidInFull("the device name \"" + m_options.device + "\" is ambiguous: the account has " +
                           ambiguityText(names, found) + " (give one of them as written, or its id)");
    if (found.size() == 1) m_device = devices[found.front()];
  }
  if (!m_device) {
    std::string known;
    for (const auto& device : devices) known += (known.empty() ? "" : ", ") + device->name();
    throw StepSaidInFull("no device called \"" + m_options.device + "\" (the account has: " + known + ")");
  }
  // The peer network's sign-in result reaches each device on the device's
  // own queue (a failed one too, while signed in): let it arrive (a moment
  // at most), so that the list shows the state the connect step starts from
  // rather than one about to change.
  if (m_model->devicesUsable()) {
    const auto settled = [&] {
      return std::none_of(devices.begin(), devices.end(),
                          [](const boost::shared_ptr<Device>& d) { return d->state() == Device::SignedOut; });
    };
    const auto limit =
        std::chrono::steady_clock::now() + std::min(timeout(), std::chrono::milliseconds(5000));
    while (!settled() && std::chrono::steady_clock::now() < limit &&
           !m_stop.waitFor(std::chrono::milliseconds(20))) {
    }
  }
  m_report.ok("devices: " + std::to_string(devices.size()));
  // What the service said of each device, only where it said something in
  // this run: the stored devices of a list that did not come have no word
  // of it.
  const std::string noWord = m_model->state() == Model::State::Online
                                 ? "no word from the service (the device list did not come)"
                                 : "no word from the service (it is not reached)";
  for (const auto& device : devices)
    m_report.detail(device->name() + " (id " + device->id() + "): " +
                    (m_model->deviceListKnown() ? "service reports " + std::string(serviceText(device->info().online))
                                                : noWord) +
                    "; connection: " + stateText(device->state()) + (device == m_device ? "  <- this one" : ""));
  if (!refreshError.empty())
    m_report.warn(CoreWarning::kDeviceListNotRefreshed, "the device list was not refreshed (" + refreshError + "); these are the stored devices");
  warnNotStored();
}

void CoreFlow::warnNotStored() {
  for (const auto& notStored : m_model->notStored()) {
    if (!m_warnedNotStored.insert(notStored).second) continue;
    const bool previousList = notStored.first == Model::kDeviceListStored && m_devicesStoredBefore;
    m_report.warn(CoreWarning::kNotStored, notStored.first + " was not stored in the data folder " + PrintedText::path(m_options.dataDir) +
                  ": " + notStored.second +
                  (previousList ? " (the offline view keeps the previous list)" : " (the offline view lacks it)"));
  }
}

void CoreFlow::connectDevice() {
  const Device::State before = m_device->state();
  if (before != Device::Connected) {
    // The connect runs on a thread of its own, so that the step ends after
    // the time limit even when the device's connect goes on (a tunnel whose
    // every try fails takes minutes); the waiting call is interrupted then.
    auto done = std::make_shared<OneShot>();
    auto accepted = std::make_shared<bool>(false);
    boost::shared_ptr<Device> device = m_device;
    boost::thread connecting([device, done, accepted] {
      try {
        *accepted = device->connect(true);
        // A connect already under way (the offline view's own, begun as
        // the run started) is this step's: its end is waited for.
        if (!*accepted && device->state() == Device::Connecting) {
          device->waitWhileConnecting();
          *accepted = true;
        }
        *accepted = *accepted || device->isConnected();
      } catch (const boost::thread_interrupted&) {
      }
      done->set();
    });
    bool finished = false;
    try {
      // The limit counts from the connect's start; a connect that waits for
      // the peer network's sign-in (a device away from home) waits for it as
      // long as that sign-in may take (it has the same limit of its own),
      // then has the whole limit for the rest, so that it ends with the
      // sign-in's cause rather than before it.
      auto deadline = std::chrono::steady_clock::now() + timeout();
      while (!(finished = done->waitFor(std::chrono::milliseconds(50), m_stop))) {
        const auto now = std::chrono::steady_clock::now();
        if (m_device->connectWaitingFor() == Model::kWaitingForPeerSignIn) deadline = now + timeout();
        if (now >= deadline) break;
      }
    } catch (...) {
      connecting.interrupt();
      connecting.join();
      throw;
    }
    if (!finished) {
      // Read before the interruption: what the connect still waits for
      // is the cause of the step's end.
      const std::string waitingFor = m_device->connectWaitingFor();
      connecting.interrupt();
      connecting.join();
      std::ostringstream limit;
      limit << m_options.timeoutSeconds;
      throw StepFailed(m_device->name() + " did not connect within the time limit (" + limit.str() +
                       " s; now " + stateText(m_device->state()) + ")" +
                       (waitingFor.empty() ? "" : ": still waiting for " + waitingFor));
    }
    connecting.join();
    if (!*accepted)
      throw StepFailed(m_device->name() + " is " + stateText(before) + "; it cannot be connected from there");
  }
  if (!m_device->isConnected()) {
    const std::string cause = m_device->connectError();
    const std::string what = m_device->name() + " did not connect (now " + stateText(m_device->state()) + ")";
    // Only on wifi is a device looked for on the local network: otherwise
    // the cause says so, rather than that the device is not there.
    if (m_options.connectionType != Model::ConnectionWiFi) {
      std::string text = cause.empty() ? what + ": no tunnel" : cause;
      const std::string notLocal = "it is not on the local network";
      const std::string notTried =
          std::string("the local network is not tried (connection type ") + connectionTypeName() + ")";
      const std::size_t at = text.find(notLocal);
      if (at != std::string::npos) {
        text.replace(at, notLocal.size(), notTried);
      } else {
        text += "; " + notTried;
      }
      throw StepFailed(text);
    }
    throw StepFailed(cause.empty() ? what + ": no address on the local network and no tunnel"
                                   : cause + " (" + what + ")");
  }
  // The device is connected once its SMB server has set up a session: an
  // address alone says nothing of its file service.
  const std::string refusal = setUpSmbSession();
  // The media server is checked beside the connect, within its own limit;
  // one that did not answer is the folder's warning, never "no media server".
  {
    auto checked = std::make_shared<OneShot>();
    boost::signals2::scoped_connection onChecked =
        m_device->mediaServerChecked.connect([checked](Device&) { checked->set(); });
    if (m_device->mediaServer() == Device::MediaServer::Checking)
      checked->waitFor(MediaServerClient::exchangeLimit() + std::chrono::seconds(1), m_stop);
  }
  // A stop that ended the media check belongs to this step, not to what it
  // made of the check.
  if (m_stop.requested()) throw StopRequested{m_stop.signal()};
  const Device::MediaServer media = m_device->mediaServer();
  m_mediaFound = media == Device::MediaServer::Found;
  m_report.ok("connected to " + m_device->name() + " " + connectionText(m_device->connectionType()) + " at " +
              m_device->ip() +
              (media == Device::MediaServer::Found  ? ", media server found"
               : media == Device::MediaServer::None ? ", no media server"
                                                    : ", its media server did not answer"));
  // As the device's connections take them (Model::deviceAccount): the
  // device's own user, else the account's (the peer network's once this
  // run's device list is known, the account's sign-in before).
  const std::string smbUser = m_device->info().smbUser;
  const Model::DeviceAccount account = m_model->deviceAccount();
  m_report.detail("SMB user: " +
                  (!smbUser.empty()          ? smbUser + " (the device's)"
                   : account.ofPeerNetwork ? account.user + " (the peer network's)"
                                           : account.user + " (the account's)") +
                  (refusal.empty() ? "" : "; its SMB server did not take these credentials: " + refusal));
  // The connect stores the device's fresh record: a warning, never a failure.
  warnNotStored();
}

std::string CoreFlow::setUpSmbSession() {
  // The connection every request to the device gets: the device's address
  // and the account's credentials filled in by the device's entry. A failure
  // to reach the address also marks the device not connected.
  std::unique_ptr<com_tobrant::SMBConnection> session =
      com_tobrant::createConnection(Url::compose("smb", "", "", m_device->id(), "", "IPC$"));
  session->setIoTimeout(timeout());
  const std::string address = m_device->ip();
  const std::string server = "its SMB server at " +
                             (address.find(':') == std::string::npos ? address : "[" + address + "]") + ":445";
  try {
    session->connect();
  } catch (const std::exception& e) {
    // A stop gives up every exchange: it ended the step, not the device.
    if (m_stop.requested()) throw StopRequested{m_stop.signal()};
    // A refusal with the server's status: the device is there and speaks
    // SMB. What it refused (the account's credentials, say) is the shares
    // step's to handle, which tries as guest where that helps. A reply that
    // is no SMB (code -1) is no answer.
    const auto* refused = dynamic_cast<const com_tobrant::SMBError*>(&e);
    if (refused && refused->code() != -1) {
      HALVIO_LOG("Core: " << halvio::quotedForLog(m_device->id()) << ": the SMB session was refused: "
                          << halvio::quotedForLog(e.what()));
      return *e.what() ? e.what() : "refused without a message";
    }
    const auto* system = dynamic_cast<const boost::system::system_error*>(&e);
    if (system && system->code() == boost::system::errc::timed_out) {
      std::ostringstream limit;
      limit << m_options.timeoutSeconds;
      throw StepFailed(m_device->name() + " did not connect within the time limit (" + limit.str() + " s): " +
                       server + " set up no session (" + e.what() + ")");
    }
    throw StepFailed(m_device->name() + " is not connected: " + server + " set up no session (" + e.what() + ")");
  }
  // The later steps make their own sessions; this one ends here.
  try {
    session->disconnect();
  } catch (const std::exception& e) {
    HALVIO_LOG("Core: " << halvio::quotedForLog(m_device->id())
                        << ": the SMB session's end failed: " << halvio::quotedForLog(e.what()));
  }
  return std::string();
}

void CoreFlow::showShares() {
  // Whether the offline view has a share list of this device from before.
  bool storedBefore = false;
  {
    LockedShares shares = m_device->shares(false);
    storedBefore = !shares->empty();
  }
  // Failure of a share request emits nothing; its end shows in the
  // refreshing flag, which the request raises while it runs.
  auto received = std::make_shared<OneShot>();
  auto requested = std::make_shared<OneShot>();
  boost::signals2::scoped_connection onRequested =
      m_device->sharesRequested.connect([requested](Device&) { requested->set(); });
  boost::signals2::scoped_connection onReceived = m_device->sharesReceived.connect(
      [received](Device&, const boost::ptr_vector<Share>&) { received->set(); });
  { LockedShares ignored = m_device->shares(true); }
  if (!requested->waitFor(timeout(), m_stop)) throw StepFailed("the share request did not start");
  const auto deadline = std::chrono::steady_clock::now() + timeout();
  while (!received->waitFor(std::chrono::milliseconds(100), m_stop)) {
    if (!m_device->isRefreshing() && !received->waitFor(std::chrono::milliseconds(200), m_stop)) {
      const std::string cause = m_device->sharesError();
      throw StepFailed((cause.empty() ? std::string("refused or unreachable") : cause) + " (" +
                       m_device->name() + " did not list its shares)");
    }
    if (std::chrono::steady_clock::now() > deadline)
      throw StepFailed(m_device->name() + " stopped answering: no share list within " +
                       halvio::secondsText(timeout()) + " s");
  }
  std::vector<std::string> names;
  {
    LockedShares shares = m_device->shares(false);
    for (const Share& share : *shares) names.push_back(share.name());
  }
  if (names.empty()) throw StepFailed(m_device->name() + " lists no shares");
  std::string line = "shares of " + m_device->name() + ":";
  for (const auto& name : names) line += " " + name;
  m_report.ok(line);
  // The list came over an SMB session: one the server set up as guest for
  // the account's credentials lists (and writes to) what guests may.
  if (m_device->guestSession())
    m_report.warn(CoreWarning::kGuestSession, "the SMB server of " + m_device->name() +
                  " logged the account's credentials on as guest: its files are the guest account's, not the "
                  "user's");
  // Set before the list was announced: a list that could not be stored.
  const std::string notStored = m_device->sharesError();
  if (!notStored.empty()) {
    m_sharesNotStored = true;
    const std::string offline = storedBefore ? "; the offline view keeps the previous list"
                                             : "; the offline view has no share list of it";
    // A list is stored under its device: without the device's row the
    // database's own refusal would only hide the cause.
    const std::map<std::string, std::string> missing = m_model->notStored();
    const auto devices = missing.find(Model::kDeviceListStored);
    if (devices != missing.end()) {
      m_report.warn(CoreWarning::kNotStored, "the share list was not stored in the data folder " + PrintedText::path(m_options.dataDir) +
                    ": " + devices->second + " (the device list was not stored either)" + offline);
    } else {
      m_report.warn(CoreWarning::kNotStored, notStored + " (data folder " + PrintedText::path(m_options.dataDir) + ")" + offline);
    }
  }
  std::vector<std::string> folder = splitPath(m_options.folder);
  m_shareName = folder.empty() ? names.front() : folder.front();
}

boost::shared_ptr<File> CoreFlow::walk(const std::vector<std::string>& path, bool online, FolderListing& listing,
                                       std::vector<std::string>& named, bool lastIsTarget) {
  named.clear();
  boost::shared_ptr<File> folder;
  {
    std::vector<std::string> names;
    {
      LockedShares shares = m_device->shares(false);
      for (const Share& share : *shares) names.push_back(share.name());
    }
    const std::vector<std::size_t> found = matchingNames(names, path.front());
    if (found.size() > 1)
      throw StepSaidInFull("the share name \"" + path.front() + "\" is ambiguous: " + m_device->name() +
                           " has " + ambiguityText(names, found));
    const std::string shareName = found.empty() ? path.front() : names[found.front()];
    LockedShare share = m_device->lockShare(shareName);
    if (!share.second) throw StepSaidInFull(m_device->name() + " has no share \"" + path.front() + "\"");
    folder = share->root();
    named.push_back(shareName);
  }
  for (std::size_t level = 1;; ++level) {
    try {
      listing = listFolder(folder, online, timeout(), &m_stop);
    } catch (const StepFailed& e) {
      // A folder on the way is named: the cause is its own, not the one the
      // step is about.
      if (lastIsTarget && level == path.size()) throw;
      throw StepFailed("\"" + joinPath(named, level) + "\" could not be listed: " + e.text());
    }
    if (online) {
      const std::string pairing = folder->pairingError();
      if (!pairing.empty()) m_pairingError = pairing;
    }
    const std::string catalogue = folder->catalogueError();
    if (!online && !catalogue.empty())
      throw StepFailed(catalogue + " (the offline catalogue of \"" + joinPath(named, level) +
                       "\" cannot be read)");
    if (level == path.size()) return folder;
    std::string ambiguous;
    boost::shared_ptr<File> next = findChild(listing, path[level], &ambiguous);
    if (!ambiguous.empty())
      throw StepSaidInFull("the name \"" + path[level] + "\" is ambiguous: \"" + joinPath(named, level) +
                           "\" has " + ambiguous);
    if (next && !next->isFolder())
      throw StepSaidInFull("\"" + joinPath(named, level) + "/" + next->name() + "\" is a file, not a folder");
    if (!next)
      throw StepSaidInFull("\"" + joinPath(named, level) + "\" has no folder \"" + path[level] + "\"" +
                           (online ? "" : " in the offline catalogue"));
    named.push_back(next->name());
    folder = next;
  }
}

void CoreFlow::openFolder() {
  std::vector<std::string> path = splitPath(m_options.folder);
  if (path.empty()) path.push_back(m_shareName);
  m_subject = "the folder \"" + joinPath(path, path.size()) + "\" of " + m_device->name() + " could not be listed";
  FolderListing listing;
  m_pairingError.clear();
  std::vector<std::string> named;
  const boost::shared_ptr<File> folder = walk(path, true, listing, named);
  m_subject = PrintedText();
  // The folder as the device names it, whatever case the option was in.
  const std::string where = joinPath(named, named.size());
  int folders = 0, files = 0, paired = 0;
  m_folderNames.clear();
  for (const auto& child : listing.children) {
    (child->isFolder() ? folders : files)++;
    if (child->upnpItem()) ++paired;
    m_folderNames.push_back(child->name());
  }
  const std::string counts = counted(folders, "folder") + ", " + counted(files, "file");
  const std::string nothingPaired = "no entry of folder " + where + " (" + counts +
                                    ") was paired with an item of the media server of " + m_device->name();
  // A check the run was asked for fails this step, under its own number,
  // with why the media server paired nothing.
  if (m_options.expectMedia && paired == 0) {
    if (!m_pairingError.empty()) throw StepFailed(nothingPaired + ": " + m_pairingError);
    // The server answered: it has no folder of this name (it lists only
    // what it serves), or none of its items is named as an entry.
    throw StepSaidInFull(nothingPaired + (m_device->hasMediaServer()
                                              ? ": " + whyNothingPaired(*folder)
                                          : m_device->mediaServer() == Device::MediaServer::None
                                              ? " (the device has no media server)"
                                              : " (" + m_device->mediaServerProblem() + ")"));
  }
  m_report.ok("folder " + where + ": " + counts +
              // A server the connect found that then went silent is left
              // alone for a while: its listings say how many it paired.
              (m_device->hasMediaServer() || m_mediaFound
                   ? ", " + std::to_string(paired) + " paired with media items"
                   : ""));
  for (const auto& child : listing.children) {
    const boost::shared_ptr<UPnP::Item> item = child->upnpItem();
    m_report.detail(PrintedText::written(
        listingEntry(child->name(), child->isFolder(), child->size(), item ? &item->title : nullptr),
        child->name()));
  }
  // The listing stands without its media server; the warning says why the
  // pairing is missing (a parent's failure leaves the folder nothing to pair
  // with). Warnings come after the entries, on standard error.
  if (!m_pairingError.empty()) {
    m_report.warn(CoreWarning::kNoMediaPairing, "no entry was paired with a media item: " + m_pairingError);
  } else if (paired == 0 && m_device->hasMediaServer() && mediaFiles(listing) > 0) {
    // The server answered but paired none of the pictures, sounds and
    // videos a media server serves: the listing lacks their media items.
    m_report.warn(CoreWarning::kNoMediaPairing, nothingPaired + ": " + whyNothingPaired(*folder));
  }
  const std::string notStored = folder->catalogueError();
  // A folder is stored under its share: without the share list the
  // database's own refusal would only hide the cause.
  const PrintedText offlineCopy =
      "the offline copy of folder " + where + " was not stored in the data folder " +
      PrintedText::path(m_options.dataDir);
  if (!notStored.empty() && m_sharesNotStored)
    m_report.warn(CoreWarning::kNotStored, offlineCopy + " (the share list it belongs to was not stored either)");
  else if (!notStored.empty())
    m_report.warn(CoreWarning::kNotStored, offlineCopy + ": " + notStored);
}

std::string CoreFlow::whyNothingPaired(const File& folder) const {
  return folder.upnpItem() ? "the media server has no item of it that matches an entry (its name, and a file's size)"
                           : "the media server does not list this folder";
}

boost::shared_ptr<File> CoreFlow::findFile(const std::string& pathText, const char* option, std::string& named) {
  std::vector<std::string> path = splitPath(pathText);
  if (path.size() < 2) throw StepSaidInFull(std::string(option) + " needs SHARE/PATH/FILE");
  const std::string name = path.back();
  path.pop_back();
  FolderListing listing;
  std::vector<std::string> folderNames;
  walk(path, true, listing, folderNames, false);
  const std::string folder = joinPath(folderNames, folderNames.size());
  std::string ambiguous;
  boost::shared_ptr<File> file = findChild(listing, name, &ambiguous);
  if (!ambiguous.empty())
    throw StepSaidInFull("the name \"" + name + "\" is ambiguous: \"" + folder + "\" has " + ambiguous);
  if (file && file->isFolder())
    throw StepSaidInFull("\"" + folder + "/" + file->name() + "\" is a folder, not a file (" + option +
                         " needs a file)");
  if (!file) throw StepSaidInFull("\"" + folder + "\" has no file \"" + name + "\"");
  named = folder + "/" + file->name();
  return file;
}

PrintedText CoreFlow::cacheSizeWords() const {
  const std::string file = halvio::pathAsNamed(halvio::settingsFilePath());
  return PrintedText::written(halvio::cacheSizeOrigin(m_cacheSize, file, true),
                              halvio::cacheSizeOrigin(m_cacheSize, file));
}

void CoreFlow::checkCacheRoom(std::uint64_t size) const {
  const std::uint64_t limit = FileCache::instance(nullptr, 0).limit.load();
  if (size <= limit) return;
  const std::uint64_t neededMegabytes = (size + halvio::kCacheMegabyte - 1) / halvio::kCacheMegabyte;
  throw StepSaidInFull("the file (" + byteCountText(static_cast<std::int64_t>(size)) +
                       ") is larger than the file cache can hold (" +
                       byteCountText(static_cast<std::int64_t>(limit)) +
                       "): the limit is the application's cache size, " + cacheSizeWords() + "; set it to " +
                       std::to_string(neededMegabytes) + " or more to download this file");
}

void CoreFlow::downloadFile() {
  // Every failure names the file and the device, as the application does.
  const auto subject = [this](const std::string& path) {
    return "\"" + path + "\" could not be downloaded from " + m_device->name();
  };
  m_subject = subject(joinPath(splitPath(m_options.download), splitPath(m_options.download).size()));
  std::string named;
  const boost::shared_ptr<File> file = findFile(m_options.download, "--download", named);
  m_subject = subject(named);
  TransferManager& transfers = TransferManager::instance();
  const std::string url = file->url();
  struct Outcome {
    OneShot finished;
    std::string error;
    bool timedOut = false;  // nothing came from the device for the limit
    EvictedCopies dropped;  // what the cache deleted to keep the copy
  };
  auto outcome = std::make_shared<Outcome>();
  boost::signals2::scoped_connection onFinished =
      transfers.downloadFinished.connect([url, outcome](const std::string& doneUrl, std::exception* e) {
        if (doneUrl != url) return;
        if (e) {
          outcome->error = e->what();
          const auto* system = dynamic_cast<const boost::system::system_error*>(e);
          outcome->timedOut = system && system->code() == boost::system::errc::timed_out;
        }
        outcome->finished.set();  // the flag's lock publishes the fields
      });
  boost::signals2::scoped_connection onMadeRoom = transfers.downloadMadeRoom.connect(
      [url, outcome](const std::string& doneUrl, const EvictedCopies& evicted) {
        if (doneUrl == url) outcome->dropped = evicted;  // before finished, on the same thread
      });
  // The limit bounds the waiting for the device, never the whole download:
  // it ends by itself once nothing has come for that long.
  transfers.setIdleLimit(timeout());
  const auto started = std::chrono::steady_clock::now();
  const std::uint64_t listed = file->size() > 0 ? static_cast<std::uint64_t>(file->size()) : 0;
  checkCacheRoom(listed);
  if (!transfers.download(url, listed)) throw StepFailed("a download of this file is already running");
  // A stop cancels the download, which gives up its connection: it ends at
  // once, its partial file removed, and is waited for, so that the run ends
  // with the cache in order.
  StopRequest::Registration onStop =
      m_stop.whenRequested([&transfers, url] { transfers.cancelDownload(url); });
  m_stop.setWhatStops("the download is cancelled, its partial file removed");
  // The bytes so far, for the progress line (on a terminal only).
  struct Progress {
    std::atomic<std::uint64_t> done{0}, total{0};
  };
  auto progress = std::make_shared<Progress>();
  boost::signals2::scoped_connection onProgress = transfers.downloadProgress.connect(
      [url, progress](const std::string& doneUrl, std::uint64_t done, std::uint64_t total) {
        if (doneUrl == url) {
          progress->done.store(done);
          progress->total.store(total);
        }
        return true;
      });
  try {
    while (!outcome->finished.waitFor(std::chrono::milliseconds(250), m_stop)) {
      const std::uint64_t done = progress->done.load(), total = progress->total.load();
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      std::string line = "downloading " + halvio::printableName(named) + ": " +
                         shortSize(static_cast<double>(done));
      if (total > 0)
        line += " of " + shortSize(static_cast<double>(total)) + " (" + std::to_string(done * 100 / total) +
                " %)";
      if (seconds > 0) line += ", " + shortSize(static_cast<double>(done) / seconds) + "/s";
      m_report.progress(line);
    }
  } catch (const StopRequested&) {
    if (!outcome->finished.waitFor(kCancelledDownloadEnd))
      m_report.note("the cancelled download did not end in time");
    throw;
  }
  m_report.endProgress();
  m_stop.setWhatStops(nullptr);
  onStop.reset();
  if (outcome->timedOut)
    throw StepFailed("the device stopped answering: no reply within " + halvio::secondsText(timeout()) +
                     " s; the partial download is removed");
  if (!outcome->error.empty()) throw StepFailed(outcome->error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (!transfers.isDownloaded(url))
    throw StepFailed("the download ended but the cache does not hold the file");
  const std::string local = transfers.localPath(url);
  boost::system::error_code ec;
  const std::uintmax_t localSize = boost::filesystem::file_size(local, ec);
  if (ec) throw StepFailed("the cached copy " + PrintedText::path(local) + " cannot be read: " + ec.message());
  if (static_cast<std::int64_t>(localSize) != file->size())
    throw StepFailed("the cached copy has " + std::to_string(localSize) + " bytes, the device lists " +
                     std::to_string(file->size()));
  m_downloadedUrl = url;
  std::ostringstream line;
  line.precision(2);
  line << std::fixed << "downloaded " << named << " into the cache: " << byteCountText(static_cast<std::int64_t>(localSize)) << " in " << seconds << " s";
  m_report.ok(line.str());
  // A path the user opens: as it is, or quoted as a shell takes it back.
  m_report.detail("cached at " + PrintedText::path(halvio::pathAsNamed(local)));
  for (const EvictedCopy& copy : outcome->dropped)
    m_report.warn(CoreWarning::kCacheDeletedCopy, "the file cache deleted the copy at " + PrintedText::path(halvio::pathAsNamed(copy.path)) + " (" +
                  byteCountText(static_cast<std::int64_t>(copy.size)) + ") to keep within its size, " +
                  cacheSizeWords() + ": it keeps the most recently used copies");
}

void CoreFlow::streamFile() {
  const auto subject = [this](const std::string& path) {
    return "\"" + path + "\" could not be streamed from " + m_device->name();
  };
  m_subject = subject(joinPath(splitPath(m_options.stream), splitPath(m_options.stream).size()));
  std::string named;
  const boost::shared_ptr<File> file = findFile(m_options.stream, "--stream", named);
  m_subject = subject(named);
  std::string address;
  try {
    // A device that freezes fails the stream after --timeout, as it fails
    // every other step, not after the SMB client's own 15 s.
    StreamingServer::instance().setDeviceLimit(timeout());
    address = StreamingServer::instance().streamableUrl(file->url());
  } catch (const std::exception& e) {
    throw StepFailed(StreamingServer::failureText(e));
  }
  m_subject = PrintedText();
  m_report.ok("streaming " + named + ", " + byteCountText(file->size()) +
              ", until standard input ends (Ctrl-D) or Ctrl-C, at:");
  // The address alone on its line, as a player or a script takes it: it is
  // percent-encoded already, so no '%' of it is escaped again.
  m_report.note(PrintedText::address(address));
  std::string end = "standard input ended";
  m_stop.setWhatStops("the streaming server stops");
  try {
    waitForInputEnd(m_in, m_stop);
  } catch (const StopRequested& stop) {
    end = "stopped by " + signalName(stop.signal);
  }
  // The players' connections close; their readers close the files.
  const bool closed = http::server::stopServing();
  m_streamPortTaken = false;
  m_report.detail(end + (closed ? "; the streaming server is stopped"
                                : "; the streaming server did not stop within 5 s"));
}

void CoreFlow::listOffline() {
  // On a terminal the user stops the device; otherwise the program that
  // runs this one (the test bed) does, and only says when with a line.
  m_report.note(m_inIsTerminal ? kStopDevicePrompt : kWaitingForStopNote);
  std::string answer;
  if (!readLineOrStop(m_in, answer, m_stop))
    throw StepFailed("no line on standard input to say the device was stopped");
  std::vector<std::string> path = splitPath(m_options.folder);
  if (path.empty()) path.push_back(m_shareName);
  // The device must really be gone: an online listing now fails.
  PrintedText unreachable;
  bool listed = true;
  try {
    FolderListing online;
    std::vector<std::string> named;
    walk({path.front()}, true, online, named);
  } catch (const StepFailed& e) {
    unreachable = e.text();
    listed = false;
  }
  if (listed) throw StepFailed("the device still lists its files; it was not stopped");
  FolderListing listing;
  std::vector<std::string> named;
  m_subject = "the folder \"" + joinPath(path, path.size()) + "\" of " + m_device->name() +
              " could not be listed offline";
  walk(path, false, listing, named);
  m_subject = PrintedText();
  std::vector<std::string> names;
  for (const auto& child : listing.children) names.push_back(child->name());
  if (listing.online) throw StepFailed("the offline listing came from the device");
  if (names != m_folderNames)
    throw StepFailed("the offline catalogue holds " + std::to_string(names.size()) +
                     " entries, the device listed " + std::to_string(m_folderNames.size()));
  if (!m_downloadedUrl.empty() && !TransferManager::instance().isDownloaded(m_downloadedUrl))
    throw StepFailed("the folder is in the offline catalogue, but the downloaded file left the cache");
  m_report.ok("device stopped; folder " + joinPath(named, named.size()) +
              " offline: " + std::to_string(names.size()) + " entries, the same as online" +
              (m_downloadedUrl.empty() ? "" : "; the download is still in the cache"));
  m_report.detail("online listing now fails: " + unreachable);
}

const char* CoreFlow::connectionTypeName() const {
  switch (m_options.connectionType) {
    case Model::ConnectionCellular:
      return "cellular";
    case Model::ConnectionNone:
      return "none";
    default:
      return "wifi";
  }
}
