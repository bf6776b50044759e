#pragma once

#include <memory>
#include <string>

#include <boost/function.hpp>

#include "backup/asset.h"

namespace halvio {
class PhotoLibrary;
}

// Lists the photo library in the background and hands the result to its
// owner as an AssetsMap: one Asset per photo (name, date, and its helper
// attached to the library's photo); of several photos with the same name the
// first listed stays.
//
// update() starts a scan on a thread of the loader's own (joinable) unless one
// is running, and returns at once. A finished scan calls the callback on that
// thread; the loader counts as running until the callback has returned, so an
// update() from inside the callback does nothing. A library that cannot be
// listed calls the failure callback instead (with the reason) and the loader
// is idle again: the next update() tries again. A failure is logged when it
// differs from the previous listing's outcome, so a library that stays
// unreadable is logged once.
//
// stop() (also run by the destructor) makes a running scan end without
// reporting and waits for its thread, unless called on that thread; no
// callback starts after it has returned. update() after stop() does nothing.
//
// Threads: update() and stop() may be called from any thread.
class AssetsLoader {
 public:
  typedef boost::function<void(AssetsMap&)> Callback;
  typedef boost::function<void(const std::string& reason)> FailureCallback;

  AssetsLoader(Callback callback, std::shared_ptr<halvio::PhotoLibrary> library, FailureCallback failure);
  ~AssetsLoader();
  AssetsLoader(const AssetsLoader&) = delete;
  AssetsLoader& operator=(const AssetsLoader&) = delete;

  void update();
  void stop();
  // True while a scan runs (until its callback has returned).
  bool isUpdating() const;

  class _impl;

 private:
  std::shared_ptr<_impl> m_impl;
};
