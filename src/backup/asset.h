#pragma once

#include <map>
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
// anywhere. The helper (the platform reader of the photo's bytes) is made on
// first use by the photo-library code and is not guarded here.
class Asset : public boost::enable_shared_from_this<Asset> {
 public:
  // A null name counts as empty.
  Asset(const char* name, const boost::posix_time::ptime& date)
      : m_name(name ? name : ""), m_date(date) {}

  const std::string& name() const { return m_name; }
  const boost::posix_time::ptime& date() const { return m_date; }

 protected:
  boost::shared_ptr<AssetHelper> m_helper;  // empty until first use

 private:
  std::string m_name;
  boost::posix_time::ptime m_date;
};

typedef boost::shared_ptr<Asset> AssetPtr;

// Photos by name, in byte order of the names. insert() keeps an existing
// entry when the name is already present (std::map's own rule).
typedef std::map<std::string, AssetPtr> AssetsMap;
