#pragma once

#include <atomic>
#include <type_traits>

#include <boost/date_time/posix_time/ptime.hpp>

// Common base of Share and File: when the object's contents were last listed.
// The time is written by listing and database workers while screens read it;
// it is one 64-bit value, kept atomic (a folder listing makes one object per
// entry, so a lock of its own per object would be the biggest part of it).
class Cacheable {
 public:
  Cacheable() = default;
  virtual ~Cacheable() = default;
  Cacheable(const Cacheable&) = delete;
  Cacheable& operator=(const Cacheable&) = delete;

  // not-a-date-time until the contents were listed once.
  boost::posix_time::ptime accessTime() const { return m_accessTime.load(); }
  void setAccessTime(const boost::posix_time::ptime& time) { m_accessTime.store(time); }

 private:
  static_assert(std::is_trivially_copyable<boost::posix_time::ptime>::value, "a time must fit an atomic");
  std::atomic<boost::posix_time::ptime> m_accessTime{boost::posix_time::ptime()};  // not-a-date-time
};
