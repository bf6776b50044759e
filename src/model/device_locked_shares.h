#pragma once

#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/thread/recursive_mutex.hpp>

class Share;

// A device's share list, or one share of it, handed out with the device's
// recursive mutex held once on behalf of the holder; the holder's destruction
// releases it. While a holder lives no share-list writer can change the list.
// Move-only: a moved-from holder releases nothing.
template <typename T>
class LockedHolder {
 public:
  // Takes over one lock of mutex that the caller has already taken.
  LockedHolder(boost::recursive_mutex* mutex, T* value) : first(mutex), second(value) {}
  ~LockedHolder() {
    if (first) first->unlock();
  }
  LockedHolder(LockedHolder&& other) noexcept : first(other.first), second(other.second) {
    other.first = nullptr;
  }
  LockedHolder& operator=(LockedHolder&& other) noexcept {
    if (this != &other) {
      if (first) first->unlock();
      first = other.first;
      second = other.second;
      other.first = nullptr;
    }
    return *this;
  }
  LockedHolder(const LockedHolder&) = delete;
  LockedHolder& operator=(const LockedHolder&) = delete;

  T* operator->() const { return second; }
  T& operator*() const { return *second; }

  boost::recursive_mutex* first;  // the device mutex, null once moved from
  T* second;                      // the list or the share (may be null)
};

// {device mutex, share list}
typedef LockedHolder<boost::ptr_vector<Share>> LockedShares;
// {device mutex, one share or null}
typedef LockedHolder<Share> LockedShare;
