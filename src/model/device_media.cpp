// The device's media server: the check made beside every connect that got
// an address, and the requests of the folder listings and thumbnails.
#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/locks.hpp>

#include "model/device_impl.h"
#include "model/media_server_client.h"
#include "model/tasks_queue.h"
#include "platform/log.h"

namespace {

const char kMediaPort[] = ":8200";
const char kControlPath[] = "/ctl/ContentDir";
const char kRootId[] = "0";
const char kBrowseFolders[] = "Browse Folders";

// How long a media server a pairing found silent is left alone.
constexpr std::chrono::milliseconds kFirstMediaBackoff{30000};
constexpr std::chrono::milliseconds kMostMediaBackoff{300000};

// A container value carrying the item's fields; the child count only when the
// item is a container of the reply.
UPnP::Container containerOf(const UPnP::Item& item, bool withChildCount) {
  UPnP::Container container(item.id);
  static_cast<UPnP::Item&>(container) = item;
  if (withChildCount) {
    if (const auto* asContainer = dynamic_cast<const UPnP::Container*>(&item)) {
      container.childCount = asContainer->childCount;
    }
  }
  return container;
}

}  // namespace

boost::shared_ptr<MediaServerClient> Device::_impl::mediaClient() {
  std::string address;
  {
    boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
    // Without an address (not connected) the last client stays: nothing says
    // which way the device will be reached next.
    if (m_mediaClient &&
        (m_address.empty() || m_mediaClient->viaTunnel() == MediaServerClient::isTunnelAddress(m_address))) {
      return m_mediaClient;
    }
    address = m_address;
  }
  // Made outside the lock (it opens a socket); when two threads get here at
  // once, the first one stored wins and the other client is dropped.
  boost::shared_ptr<MediaServerClient> made = boost::make_shared<MediaServerClient>(address);
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  if (!m_mediaClient || m_mediaClient->viaTunnel() != made->viaTunnel()) m_mediaClient = made;
  return m_mediaClient;
}

std::string Device::_impl::controlUrl() const {
  boost::lock_guard<boost::mutex> lock(m_fieldsMutex);
  return m_controlUrl;
}

void Device::_impl::startMediaCheck(const std::string& address) {
  std::uint64_t check = 0;
  {
    boost::lock_guard<boost::mutex> lock(m_mediaMutex);
    check = ++m_mediaCheck;
    m_mediaServer = Device::MediaServer::Checking;
    m_mediaProblem.clear();
    m_mediaBackoff = std::chrono::milliseconds(0);
  }
  // Held by the task until it has run, as the event tasks hold theirs.
  const boost::shared_ptr<Device> device = m_owner.shared_from_this();
  m_mediaQueue->addTask([device, check, address] { device->impl().probeMediaServer(check, address); },
                        "Check media server", TasksQueue::ReplaceSameName);
}

void Device::_impl::probeMediaServer(std::uint64_t check, const std::string& address) {
  {
    // A later connect started a check of its own: this one is old news.
    boost::lock_guard<boost::mutex> lock(m_mediaMutex);
    if (check != m_mediaCheck) return;
  }
  MediaServerUrl url(address + kMediaPort);
  url.setPath(kControlPath);
  UPnP::ControlCheck result;
  boost::shared_ptr<MediaServerClient> client;
  try {
    client = mediaClient();
    result = client->checkControl(url);
  } catch (const std::exception& e) {
    // No client (its discovery socket): nothing can be asked.
    result = UPnP::ControlCheck{UPnP::ControlCheck::NoControlPoint, e.what()};
  }
  const bool found = result.outcome == UPnP::ControlCheck::ControlPoint;
  {
    boost::lock_guard<boost::mutex> lock(m_mediaMutex);
    if (check != m_mediaCheck) return;
    if (found) {
      {
        boost::lock_guard<boost::mutex> fields(m_fieldsMutex);
        m_controlUrl = url.url;
        m_controlHost = url.host;
        m_controlPath = url.path;
      }
      client->setControlUrl(address);
    }
    m_mediaServer = found                                                     ? Device::MediaServer::Found
                    : result.outcome == UPnP::ControlCheck::NotAnswering ? Device::MediaServer::NotAnswering
                                                                              : Device::MediaServer::None;
    m_mediaProblem = m_mediaServer == Device::MediaServer::NotAnswering ? result.cause : std::string();
  }
  m_mediaCond.notify_all();
  if (!found)
    HALVIO_LOG("Device " << halvio::quotedForLog(m_id)
                         << ": no media server: " << halvio::quotedForLog(result.cause));
  m_owner.mediaServerChecked(m_owner);
}

Device::MediaServer Device::_impl::mediaServer() const {
  boost::lock_guard<boost::mutex> lock(m_mediaMutex);
  return m_mediaServer;
}

std::string Device::_impl::mediaServerProblem() const {
  boost::lock_guard<boost::mutex> lock(m_mediaMutex);
  return m_mediaProblem;
}

void Device::_impl::mediaServerSilent(const std::string& problem) {
  std::chrono::milliseconds backoff;
  {
    boost::lock_guard<boost::mutex> lock(m_mediaMutex);
    // Only a server found (or asked again after its back-off) goes silent
    // here; a check under way or one that found none says what it found.
    if (m_mediaServer != Device::MediaServer::Found && m_mediaServer != Device::MediaServer::NotAnswering) return;
    m_mediaBackoff = m_mediaBackoff.count() == 0 ? kFirstMediaBackoff : std::min(m_mediaBackoff * 2, kMostMediaBackoff);
    m_mediaRetryAt = std::chrono::steady_clock::now() + m_mediaBackoff;
    m_mediaServer = Device::MediaServer::NotAnswering;
    m_mediaProblem = problem;
    backoff = m_mediaBackoff;
  }
  logProblem("its media server is left alone for " + std::to_string(backoff.count() / 1000) + " s: " + problem);
}

void Device::_impl::mediaServerAnswered() {
  boost::lock_guard<boost::mutex> lock(m_mediaMutex);
  if (m_mediaBackoff.count() == 0) return;
  m_mediaBackoff = std::chrono::milliseconds(0);
  if (m_mediaServer != Device::MediaServer::NotAnswering) return;
  m_mediaServer = Device::MediaServer::Found;
  m_mediaProblem.clear();
}

bool Device::_impl::mediaServerWorthAsking() const {
  boost::lock_guard<boost::mutex> lock(m_mediaMutex);
  if (m_mediaServer == Device::MediaServer::Found) return true;
  return m_mediaServer == Device::MediaServer::NotAnswering && m_mediaBackoff.count() > 0 &&
         std::chrono::steady_clock::now() >= m_mediaRetryAt;
}

Device::MediaServer Device::_impl::awaitMediaServerCheck(std::chrono::steady_clock::time_point end) const {
  boost::unique_lock<boost::mutex> lock(m_mediaMutex);
  while (m_mediaServer == Device::MediaServer::Checking) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    m_mediaCond.timed_wait(lock, boost::posix_time::milliseconds(left.count()));  // an interruption point
  }
  return m_mediaServer;
}

Device::MediaServer Device::mediaServer() const { return m_impl->mediaServer(); }

std::string Device::mediaServerProblem() const { return m_impl->mediaServerProblem(); }

Device::MediaServer Device::awaitMediaServerCheck(std::chrono::steady_clock::time_point end) const {
  return m_impl->awaitMediaServerCheck(end);
}

bool Device::hasMediaServer() const { return mediaServer() == MediaServer::Found; }

void Device::fetchData(const char* url, std::vector<std::uint8_t>& body, std::size_t maxBytes) {
  std::vector<char> bytes;
  m_impl->mediaClient()->download(url ? url : "", bytes, maxBytes);
  body.assign(bytes.begin(), bytes.end());
}

void Device::browseMedia(const UPnP::Item& item, UPnP::ItemList& children,
                         std::chrono::steady_clock::time_point end) {
  UPnP::Item object = item;  // the client may fill in the item's own metadata
  m_impl->mediaClient()->browse(m_impl->controlUrl(), object, &children, 0, 0, end);
}

UPnP::Container Device::mediaContainerForShare(const std::string& shareName,
                                               std::chrono::steady_clock::time_point end) {
  UPnP::Container root(kRootId);
  if (!m_impl->mediaServerWorthAsking()) return root;
  try {
    boost::shared_ptr<MediaServerClient> client = m_impl->mediaClient();
    const std::string control = m_impl->controlUrl();
    UPnP::Container top(kRootId);
    UPnP::ItemList children;
    client->browse(control, top, &children, 0, 0, end);
    if (children.empty()) return root;
    UPnP::Item& folders = *children.front();
    if (folders.title != kBrowseFolders) return root;
    UPnP::ItemList shares;
    client->browse(control, folders, &shares, 0, 0, end);
    for (const auto& child : shares) {
      if (child->title == shareName && child->type == UPnP::Item::ContainerType) return containerOf(*child, true);
    }
    return containerOf(folders, false);
  } catch (const std::exception& e) {
    // A server that failed has not said where the share is: the caller
    // learns why rather than pairing with the root's objects.
    HALVIO_LOG("Device " << halvio::quotedForLog(id())
                         << ": media-server browse failed: " << halvio::quotedForLog(e.what()));
    throw;
  }
}
