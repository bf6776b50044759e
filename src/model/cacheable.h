#pragma once

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>

// Common base of Share and File: when the object's contents were last listed.
// The time is written by listing and database workers while screens read it,
// so it is kept under a lock of its own; accessors copy.
class Cacheable {
 public:
  Cacheable() = default;
  virtual ~Cacheable() = default;
  Cacheable(const Cacheable&) = delete;
  Cacheable& operator=(const Cacheable&) = delete;

  // not-a-date-time until the contents were listed once.
  boost::posix_time::ptime accessTime() const {
    boost::lock_guard<boost::mutex> lock(m_accessMutex);
    return m_accessTime;
  }
  void setAccessTime(const boost::posix_time::ptime& time) {
    boost::lock_guard<boost::mutex> lock(m_accessMutex);
    m_accessTime = time;
  }

 private:
  mutable boost::mutex m_accessMutex;
  boost::posix_time::ptime m_accessTime;  // default: not-a-date-time
};
