#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

class AssetHelper;

// One photo of the library: its file name in the library (the key everywhere)
// and its creation date in whole seconds. Made with
// boost::make_shared<Asset>(name, date); the name is copied.
//
// Threads: name and date never change after construction and may be read
// anywhere. helper() may be called from any thread (the helper is made once,
// under the asset's own lock); the helper itself is used by one thread at a
// time (see AssetHelper).
class Asset : public boost::enable_shared_from_this<Asset> {
 public:
  // A null name counts as empty.
  Asset(const char* name, const boost::posix_time::ptime& date);
  ~Asset();
  Asset(const Asset&) = delete;
  Asset& operator=(const Asset&) = delete;

  const std::string& name() const { return m_name; }
  const boost::posix_time::ptime& date() const { return m_date; }

  // The reader of the photo's bytes, made on first use (a LibraryAssetHelper,
  // which the photo-library loader attaches to the library's photo; an asset
  // made from a database row has none, so its stream reports an error and
  // ends at once). Lives as long as the asset.
  AssetHelper& helper();

 private:
  std::string m_name;
  boost::posix_time::ptime m_date;
  std::mutex m_helperMutex;  // guards the making of m_helper
  std::unique_ptr<AssetHelper> m_helper;  // empty until first use
};

typedef boost::shared_ptr<Asset> AssetPtr;

// Photos by name, in byte order of the names. insert() keeps an existing
// entry when the name is already present (std::map's own rule).
typedef std::map<std::string, AssetPtr> AssetsMap;
