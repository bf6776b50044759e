/*
 * Hands out the share list with the device mutex held, and queues the tasks that refill it.
 */
#include "model/device.h"

#include <boost/make_shared.hpp>

#include "model/device_impl.h"
#include "model/share.h"
#include "model/tasks_queue.h"

LockedShares Device::shares(bool refresh) {
  if (refresh && !m_impl->m_eventQueue->findTask("Request shares")) {
    boost::shared_ptr<Device> self = shared_from_this();
    m_impl->addEventTask([self]() { self->impl().requestShares(); }, "Request shares");
  }
  // The list is returned as it stands; the request queued above may not have run yet.
  m_impl->m_deviceMutex.lock();
  return LockedShares(&m_impl->m_deviceMutex, &m_impl->m_shares);
}

LockedShare Device::lockShare(const std::string& name) {
  m_impl->m_deviceMutex.lock();
  Share* found = nullptr;
  for (Share& share : m_impl->m_shares) {
    if (share.name() == name) {
      found = &share;
      break;
    }
  }
  // An unknown name gives a null share, with the mutex still held until the holder goes.
  return LockedShare(&m_impl->m_deviceMutex, found);
}

bool Device::isRefreshing() const { return m_impl->m_refreshing.load(); }

void Device::loadShares() {
  // The task's copy keeps the device alive until it runs.
  boost::shared_ptr<Device> self = shared_from_this();
  m_impl->m_dbQueue->addTask([self]() { self->impl().readShares(); }, "Query DB",
                             TasksQueue::ReplaceSameName);
}
