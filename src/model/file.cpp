/*
 * Keeps what is known of one file or folder and works out its URL on demand from a shared parent
 * URL and its own name. The optional fields live in a separate block that extras() allocates on
 * first need; getters return an empty value while it is missing. Methods touching the URL or that
 * block take the file's lock and hand out copies, and the download queries pass such a copy of the
 * URL to the TransferManager.
 */
#include "model/file.h"

#include <cassert>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/make_shared.hpp>

#include "media/upnp_object.h"
#include "model/device.h"
#include "model/model.h"
#include "model/name_order.h"
#include "model/tasks_queue.h"
#include "model/transfer_manager.h"
#include "platform/url.h"

namespace {

// 1400-01-01 00:00:00, the date-time library's earliest point.
boost::posix_time::ptime earliestTime() {
  return boost::posix_time::ptime(boost::posix_time::min_date_time);
}

}  // namespace

// The kind decides before the name: a folder "z" precedes a file "a". Two entries of the same kind
// and name are equivalent, so neither precedes the other.
bool FileCompareByName::operator()(const boost::shared_ptr<File>& a,
                                   const boost::shared_ptr<File>& b) const {
  const bool aFolder = a->isFolder();
  const bool bFolder = b->isFolder();
  if (aFolder != bFolder) return aFolder;
  return bytesLess(a->name(), b->name());
}

File::File(Device* device, int shareId, int parentId, const char* name, bool isFolder)
    : m_size(0),
      m_id(0),
      m_shareId(shareId),
      m_parentId(parentId),
      m_name(name ? name : ""),
      m_attributes(isFolder ? FolderAttribute : 0),
      m_created(earliestTime()),
      m_accessed(earliestTime()),
      m_written(earliestTime()),
      m_device(device ? device->weak_from_this() : boost::weak_ptr<Device>()) {
  // Without a device the queue pointer stays null.
  if (device) m_queue = Model::taskQueueForDevice(*device);
}

File::~File() = default;

// The caller holds m_mutex, which is not recursive, so locking here would deadlock.
File::Extras& File::extras() {
  if (!m_extras) m_extras.reset(new Extras());
  return *m_extras;
}

void File::setParentUrl(const std::string& parentUrl) {
  setParentUrl(boost::make_shared<const std::string>(parentUrl));
}

// Whether the URL is the file's own is settled now, from the share name: with "photos" set, url()
// gives the URL unchanged; with none and the name "a", it appends "/a".
void File::setParentUrl(const boost::shared_ptr<const std::string>& parentUrl) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  assert(parentUrl);
  // A share root (it has its share's name) takes the URL as its own.
  m_ownUrl = m_extras && !m_extras->shareName.empty();
  assert(m_ownUrl || !m_name.empty());
  m_parentUrl = parentUrl;
}

std::string File::url() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  if (!m_parentUrl) return std::string();
  // A copy, since the string is shared with the other children of the listing.
  std::string url = *m_parentUrl;
  if (m_ownUrl) return url;
  return Url::appendSegment(url, m_name);
}

std::string File::shareName() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_extras ? m_extras->shareName : std::string();
}

void File::setRootUrl(const std::string& url, const std::string& shareName) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_parentUrl = boost::make_shared<const std::string>(url);
  m_ownUrl = true;
  // An empty share name clears an existing one but allocates no block just to hold it.
  if (m_extras || !shareName.empty()) extras().shareName = shareName;
}

boost::shared_ptr<UPnP::Item> File::upnpItem() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_extras ? m_extras->upnpItem : boost::shared_ptr<UPnP::Item>();
}

void File::setUpnpItem(const UPnP::Item& item) {
  // Copies the Item part only: a Container handed in keeps its type 1 and
  // loses its child count.
  boost::shared_ptr<UPnP::Item> copy = boost::make_shared<UPnP::Item>(item);
  // Taken after the copy is made, and released before it is destroyed: after the swap, copy holds
  // the previous item, whose reference is thus dropped outside the lock.
  boost::lock_guard<boost::mutex> lock(m_mutex);
  extras().upnpItem.swap(copy);
}

std::string File::thumbnailKey() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_extras ? m_extras->thumbnailKey : std::string();
}

void File::setThumbnailKey(const std::string& key) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  // Most files have no thumbnail, so an empty key creates no block; it still clears a key stored
  // earlier.
  if (m_extras || !key.empty()) extras().thumbnailKey = key;
}

// url() has released the file's lock by the time the TransferManager is called, so the two locks
// are not nested here.
bool File::isDownloaded() const { return TransferManager::instance().isDownloaded(url()); }

std::string File::localPath() const { return TransferManager::instance().localPath(url()); }
