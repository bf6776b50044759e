#include "backup/library_asset_helper.h"

#include <utility>

#include "backup/asset.h"

LibraryAssetHelper::LibraryAssetHelper(const Asset& asset) : m_asset(asset), m_url(asset.name()) {}

LibraryAssetHelper::~LibraryAssetHelper() { close(); }

std::istream& LibraryAssetHelper::open() {
  // The stream goes before the buffer it reads from.
  m_stream.reset();
  m_buffer.reset();
  m_reader.reset();
  if (m_library) m_reader = std::shared_ptr<halvio::PhotoReader>(m_library->open(m_entry));
  m_buffer.reset(new asset_streambuf(m_reader));
  m_stream.reset(new std::istream(m_buffer.get()));
  return *m_stream;
}

void LibraryAssetHelper::close() {
  m_stream.reset();
  m_buffer.reset();
  m_reader.reset();
}

std::uint64_t LibraryAssetHelper::size() {
  if (m_reader) return m_reader->size();
  if (!m_library) return 0;
  return m_library->open(m_entry)->size();
}

halvio::PhotoVersion LibraryAssetHelper::version() {
  if (m_reader) return m_reader->version();
  if (!m_library) return halvio::PhotoVersion();
  return m_library->open(m_entry)->version();
}

std::string LibraryAssetHelper::unreadable() {
  if (!m_library) return "not in the photo library";
  // A photo that can no longer be opened fails its first read (an empty one
  // reads nothing and fails nothing).
  std::string error;
  char byte = 0;
  m_library->open(m_entry)->read(0, &byte, 1, error);
  return error;
}

void LibraryAssetHelper::setLibraryPhoto(std::shared_ptr<halvio::PhotoLibrary> library,
                                         const halvio::PhotoEntry& entry) {
  close();
  m_library = std::move(library);
  m_entry = entry;
}
