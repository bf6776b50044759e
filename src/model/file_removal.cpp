/*
 * Deletes recursively through Boost.Filesystem's error_code overload; a null or empty path returns
 * before Boost sees it.
 */
#include "model/file_removal.h"

#include <boost/filesystem.hpp>

#include "platform/log.h"

void removeFile(const char* path) {
  if (!path || !*path) return;
  boost::system::error_code ec;
  boost::filesystem::remove_all(boost::filesystem::path(path), ec);
  if (ec)
    HALVIO_LOG("Removing " << halvio::quotedForLog(halvio::redact(path)) << " failed: " << ec.message());
}
