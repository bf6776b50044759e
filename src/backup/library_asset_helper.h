#pragma once

#include <istream>
#include <memory>
#include <string>

#include "backup/asset_helper.h"
#include "backup/asset_streambuf.h"
#include "platform/photo_library.h"

class Asset;

// The helper of an Asset over the platform's photo library. The loader
// attaches the library's photo (setLibraryPhoto) when it lists it; until then
// (and for assets made from database rows) there is nothing to read: open()
// gives a stream that reports "no photo" and ends at once, size() is 0.
//
// Threads: one thread at a time, like every AssetHelper; the attached photo
// is set by the loader before the asset is handed on.
class LibraryAssetHelper : public AssetHelper {
 public:
  explicit LibraryAssetHelper(const Asset& asset);
  ~LibraryAssetHelper() override;

  std::istream& open() override;
  void close() override;
  std::uint64_t size() override;
  halvio::PhotoVersion version() override;
  halvio::PhotoVersion listedVersion() const override { return m_entry.listed; }
  std::string unreadable() override;
  const char* url() const override { return m_url.c_str(); }

  // The library and its listing of this photo, replacing any earlier one.
  void setLibraryPhoto(std::shared_ptr<halvio::PhotoLibrary> library, const halvio::PhotoEntry& entry);

 private:
  const Asset& m_asset;  // the owner
  std::shared_ptr<halvio::PhotoLibrary> m_library;
  halvio::PhotoEntry m_entry;
  std::shared_ptr<halvio::PhotoReader> m_reader;  // the open representation
  std::unique_ptr<asset_streambuf> m_buffer;
  std::unique_ptr<std::istream> m_stream;
  std::string m_url;
};
