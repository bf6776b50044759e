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
  if (device) m_queue = Model::taskQueueForDevice(*device);
}

File::~File() = default;

void File::setParentUrl(const std::string& parentUrl) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_url = parentUrl;
  if (!m_shareName.empty()) return;
  assert(!m_name.empty());
  Url::appendSegment(m_url, m_name);
}

std::string File::url() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_url;
}

std::string File::shareName() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_shareName;
}

void File::setRootUrl(const std::string& url, const std::string& shareName) {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_url = url;
  m_shareName = shareName;
}

boost::shared_ptr<UPnP::Item> File::upnpItem() const {
  boost::lock_guard<boost::mutex> lock(m_mutex);
  return m_upnpItem;
}

void File::setUpnpItem(const UPnP::Item& item) {
  // Copies the Item part only: a Container handed in keeps its type 1 and
  // loses its child count.
  boost::shared_ptr<UPnP::Item> copy = boost::make_shared<UPnP::Item>(item);
  boost::lock_guard<boost::mutex> lock(m_mutex);
  m_upnpItem.swap(copy);
}

bool File::isDownloaded() const { return TransferManager::instance().isDownloaded(url()); }

std::string File::localPath() const { return TransferManager::instance().localPath(url()); }
