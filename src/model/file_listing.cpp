// A folder's children: listed over SMB (stored for the offline view and
// paired with the media server's objects) or read back from the database.
#include <algorithm>
#include <cassert>
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "media/upnp_object.h"
#include "model/db/db_helper.h"
#include "model/db/time_text.h"
#include "model/device.h"
#include "model/device_impl.h"
#include "model/file.h"
#include "model/file_cache.h"
#include "model/media_pairing.h"
#include "model/media_server_client.h"
#include "model/tasks_queue.h"
#include "platform/log.h"
#include "smb/smb_error.h"
#include "smb/smb_file.h"
#include "smb/smb_share.h"

namespace {

const char kRequestSmbFiles[] = "Request SMB files";
const char kRequestCachedFiles[] = "Request cached files";
const char kPairListing[] = "Pair listing";

typedef boost::shared_ptr<File> FilePtr;
typedef boost::shared_ptr<Device> DevicePtr;

// Why a folder below the share's top has no row of its own: the listing
// that held it could not be stored, for the cause that listing left on it.
std::string ownEntryMissing(const File& folder) {
  static const std::string missing = "the folder's own entry is not stored";
  const std::string above = folder.catalogueError();
  if (above.empty()) return missing;
  if (above.compare(0, missing.size(), missing) == 0) return above;  // a folder further up
  return missing + " (" + above + ")";
}

// The stored children of folder on device, with URLs below the folder's;
// empty when the database cannot be opened or read.
void readStoredChildren(Device& device, File& folder, FileSet& files) {
  try {
    // Id 0 below the share's top: the folder's own entry was never stored,
    // and neither were its children (id 0 would read the share's top level).
    if (folder.id() == 0 && folder.shareName().empty()) throw std::runtime_error(ownEntryMissing(folder));
    DbHelper db;
    db.getFiles(&device, folder.shareId(), folder.id(), files);
    folder.setCatalogueError(std::string());
  } catch (const std::runtime_error& e) {
    HALVIO_LOG("Listing: reading the stored children failed: " << halvio::quotedForLog(e.what()));
    folder.setCatalogueError(e.what());
    files.clear();
    return;
  }
  const auto parentUrl = boost::make_shared<const std::string>(folder.url());
  for (const auto& child : files) child->setParentUrl(parentUrl);
}

// device is null when it was gone before the listing was asked for.
void requestCachedFiles(const DevicePtr& device, const FilePtr& folder, const File::FilesCallback& onFiles) {
  FileSet files;
  if (device) readStoredChildren(*device, *folder, files);
  onFiles(false, files, nullptr);
}

// Hands the remote entries of the folder at parentUrl to onPage a page at a
// time. A share root is listed on the share's own connection; any other
// folder through its URL.
void listRemote(const File& folder, const std::string& parentUrl, const com_tobrant::SMBFile::PageFunction& onPage) {
  if (!folder.shareName().empty()) {
    com_tobrant::SMBShare share(parentUrl.c_str());
    com_tobrant::SMBFile root(static_cast<const char*>(nullptr), true);
    root.setConnection(share.connection(false));
    root.listPages("*", onPage);
  } else {
    com_tobrant::SMBFile dir(parentUrl.c_str(), true);
    dir.listPages("*", onPage);
  }
}

// Makes the visible entries of one page into children of folder on device,
// appended to children unsorted. Each entry is released as soon as its child
// is made: a large folder never holds both forms of all its entries, and the
// children are made while the server makes the next page.
class ChildMaker {
 public:
  ChildMaker(Device& device, const File& folder, const std::string& parentUrl)
      : m_device(device), m_folder(folder), m_parentUrl(boost::make_shared<const std::string>(parentUrl)) {}

  void add(std::vector<std::shared_ptr<com_tobrant::SMBFile>>& page) {
    for (auto& entry : page) {
      const std::shared_ptr<com_tobrant::SMBFile> taken = std::move(entry);
      if (taken->attributes() & File::HiddenAttribute) continue;
      const std::string& path = taken->path();
      const std::size_t slash = path.rfind('/');
      const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
      auto child = boost::make_shared<File>(&m_device, m_folder.shareId(), m_folder.id(), name, false);
      child->setAttributes(taken->attributes());
      child->setParentUrl(m_parentUrl);
      child->setSize(static_cast<std::int64_t>(taken->size()));
      child->setCreated(taken->created());
      child->setAccessed(taken->accessed());
      child->setWritten(taken->written());
      m_children.push_back(std::move(child));
    }
    page.clear();
  }

  // The children in the set's order (of two of the same kind and name, one
  // is kept); none are left here.
  void takeInto(FileSet& files) {
    std::sort(m_children.begin(), m_children.end(), File::CompareByName());
    for (auto& child : m_children) files.insert(files.end(), std::move(child));
    std::vector<FilePtr>().swap(m_children);
  }

 private:
  Device& m_device;
  const File& m_folder;
  const boost::shared_ptr<const std::string> m_parentUrl;
  std::vector<FilePtr> m_children;
};

// The folder's media-server object: its own, or for a share root the
// server's folder of the share, kept on the root. Null when there is none.
boost::shared_ptr<UPnP::Item> mediaItemOf(Device& device, File& folder, std::chrono::steady_clock::time_point end) {
  boost::shared_ptr<UPnP::Item> item = folder.upnpItem();
  if (item) return item;
  const std::string shareName = folder.shareName();
  if (shareName.empty()) return item;
  folder.setUpnpItem(device.mediaContainerForShare(shareName, end));
  return folder.upnpItem();
}

// Gives each paired child the cache key of its thumbnail (none for the
// others), as the thumbnail loader keeps it.
void keyThumbnails(const Device& device, const FileSet& files) {
  for (const auto& child : files) {
    const boost::shared_ptr<UPnP::Item> item = child->upnpItem();
    const std::string url = item ? item->thumbnailUrl() : std::string();
    child->setThumbnailKey(url.empty() ? url : FileCache::thumbnailUrl(device.id(), url));
  }
}

// Best effort: a media server that fails leaves (some) children without
// items, and the folder keeps why; the listing itself stands. Every browse
// of one pairing shares one budget, the media server's exchange limit, so a
// slow server holds a listing that long at most. True when the children
// were paired (those without a match have no object of the server).
// A server that used the whole budget is silent: the device leaves it alone
// for a while (Device::_impl::mediaServerSilent), so that the next folder
// does not wait for it again.
bool pairChildren(Device& device, File& folder, const FileSet& files) {
  const auto end = std::chrono::steady_clock::now() + MediaServerClient::exchangeLimit();
  try {
    boost::shared_ptr<UPnP::Item> item = mediaItemOf(device, folder, end);
    if (!item) return false;
    UPnP::ItemList candidates;
    device.browseMedia(*item, candidates, end);
    sortMediaCandidates(candidates);
    pairWithMediaObjects(files, candidates);
    keyThumbnails(device, files);
    folder.setPairingError(std::string());
    device.impl().mediaServerAnswered();
    return true;
  } catch (const std::exception& e) {
    HALVIO_LOG("Listing: pairing with the media server failed: " << halvio::quotedForLog(e.what()));
    const std::string cause = *e.what() ? e.what() : "the media server failed without a message";
    folder.setPairingError(cause);
    if (std::chrono::steady_clock::now() >= end) device.impl().mediaServerSilent(cause);
    return false;
  }
}

// Brings the stored listing in line with files (their ids follow the rows)
// and stamps the folder; unpaired, the children keep their stored
// thumbnails (DbHelper::saveFiles). A storage failure is logged only: the
// listing is still handed out, and the folder keeps its time. The children
// then carry no ids: those given out before the rollback name rows that do
// not exist.
void storeListing(Device& device, File& folder, FileSet& files, bool paired) {
  try {
    // A folder below the share's top whose own entry was not stored (the
    // listing above it failed to store) has no row to hang its entries
    // under: its id 0 would file them at the share's top level.
    if (folder.id() == 0 && folder.shareName().empty()) throw std::runtime_error(ownEntryMissing(folder));
    DbHelper db;
    db.saveFiles(&device, folder.shareId(), folder.id(), folder.url(), files, paired);
    folder.setAccessTime(halvio::db::localNowSeconds());
    folder.setCatalogueError(std::string());
  } catch (const std::exception& e) {
    HALVIO_LOG("Listing: storing the listing failed: " << halvio::quotedForLog(e.what()));
    folder.setCatalogueError(*e.what() ? e.what() : "storing the listing failed without a message");
    // The folders among them have no row to file their own listings under;
    // they keep the cause for when they are listed.
    const std::string cause = folder.catalogueError();
    for (const auto& child : files) {
      child->setId(0);
      if (child->isFolder()) child->setCatalogueError(cause);
    }
  }
}

// The pairing of a listing handed out already, on the device's media queue:
// the rows are the SMB server's at once, their media items (thumbnails)
// when the media server answers. A server found silent meanwhile is not
// asked.
void pairLater(const DevicePtr& device, const FilePtr& folder, const FileSet& files,
               const File::PairedCallback& onPaired) {
  device->impl().m_mediaQueue->addTask(
      [device, folder, files, onPaired] {
        if (!device->impl().mediaServerWorthAsking()) {
          folder->setPairingError(device->mediaServerProblem());
          return;
        }
        FileSet paired = files;
        if (!pairChildren(*device, *folder, paired)) return;
        storeListing(*device, *folder, paired, true);
        onPaired(paired);
      },
      kPairListing, 0);
}

void requestSMBFiles(const DevicePtr& device, const FilePtr& folder, const File::FilesCallback& onFiles,
                     const File::ErrorCallback& onError, const File::PairedCallback& onPaired) {
  const std::string parentUrl = folder->url();
  FileSet files;
  bool pairAfter = false;
  try {
    ChildMaker children(*device, *folder, parentUrl);
    listRemote(*folder, parentUrl, [&children](std::vector<std::shared_ptr<com_tobrant::SMBFile>>& page) {
      children.add(page);
    });
    children.takeInto(files);
    // Only a media server the device's check found is asked (or one a
    // pairing found silent, once its back-off has passed). A check still
    // running is not waited for: the listing is not the media server's to
    // hold (a screen lists again once the check found it). A caller that
    // takes the items later gets the rows first.
    bool paired = false;
    if (device->impl().mediaServerWorthAsking()) {
      if (onPaired)
        pairAfter = true;
      else
        paired = pairChildren(*device, *folder, files);
    } else {
      switch (device->mediaServer()) {
        case Device::MediaServer::Checking:
          folder->setPairingError("the media server of " + device->name() + " was still being checked");
          break;
        case Device::MediaServer::NotAnswering:
          folder->setPairingError(device->mediaServerProblem());
          break;
        default:
          folder->setPairingError(std::string());
          break;
      }
    }
    storeListing(*device, *folder, files, paired);
  } catch (const com_tobrant::SMBError& e) {
    onError(e);
    return;
  } catch (std::exception& e) {
    HALVIO_LOG("Listing: listing the folder failed: " << halvio::quotedForLog(e.what()));
    onFiles(true, files, &e);
    return;
  }
  onFiles(true, files, nullptr);
  if (pairAfter) pairLater(device, folder, files, onPaired);
}

}  // namespace

std::string File::pairingError() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_extras ? m_extras->pairingError : std::string();
}

void File::setPairingError(const std::string& error) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  if (m_extras || !error.empty()) extras().pairingError = error;
}

std::string File::catalogueError() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_extras ? m_extras->catalogueError : std::string();
}

void File::setCatalogueError(const std::string& error) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  if (m_extras || !error.empty()) extras().catalogueError = error;
}

void File::requestChildren(bool online, FilesCallback onFiles, ErrorCallback onError, PairedCallback onPaired) {
  FilePtr self = shared_from_this();
  assert(isFolder());
  assert(onFiles && onError && m_queue);
  // Held by the task until it has run: a refresh may drop the device while
  // the listing waits on the queue.
  const DevicePtr device = m_device.lock();
  if (!online) {
    m_queue->addTask([device, self, onFiles]() { requestCachedFiles(device, self, onFiles); }, kRequestCachedFiles,
                     0);
    return;
  }
  if (!device || !device->isConnected()) return;
  m_queue->addTask(
      [device, self, onFiles, onError, onPaired]() { requestSMBFiles(device, self, onFiles, onError, onPaired); },
      kRequestSmbFiles, 0);
}
