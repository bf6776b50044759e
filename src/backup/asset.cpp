/*
 * Makes the photo's helper on demand, under a lock so that simultaneous first callers get the same
 * one.
 */
#include "backup/asset.h"

#include "backup/library_asset_helper.h"

Asset::Asset(const char* name, const boost::posix_time::ptime& date) : m_name(name ? name : ""), m_date(date) {}

// Defined here because deleting m_helper needs the complete AssetHelper.
Asset::~Asset() = default;

AssetHelper& Asset::helper() {
  std::lock_guard<std::mutex> lock(m_helperMutex);
  if (!m_helper) m_helper.reset(new LibraryAssetHelper(*this));
  return *m_helper;
}
