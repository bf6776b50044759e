#pragma once

// The rows of a folder screen, built from the Files of a listing on a worker
// thread: a folder of 10,000 files costs the GUI thread only the swap of the
// finished rows. Each row carries its texts and marks in its tag; its icon is
// left to the screen's icon provider (GUI thread), which draws the type icon
// or the row's thumbnail.

#include <boost/shared_ptr.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/kit/table_model.h"

class File;

namespace halvio::app {

class ThumbnailLoader;

// The tag keys of a folder screen's rows.
namespace row_tag {
inline constexpr const char* kFolder = "folder";
inline constexpr const char* kEmpty = "empty";
inline constexpr const char* kGrey = "grey";
inline constexpr const char* kSize = "size";
inline constexpr const char* kDate = "date";
inline constexpr const char* kCached = "cached";
// The media server's thumbnail URL; for a file without one, the cache key of
// the thumbnail its stored listing names.
inline constexpr const char* kThumbnailUrl = "thumbnailUrl";
inline constexpr const char* kThumbnail = "thumbnail";  // the thumbnail is in the file cache
inline constexpr const char* kThumbnailPath = "thumbnailPath";
}  // namespace row_tag

struct FolderRows {
  std::vector<boost::shared_ptr<File>> files;  // in display order
  QVector<kit::TableRow> rows;                 // one per file, same order
  std::unordered_map<std::string, int> rowOfUrl;        // a file's smb URL -> its row
  std::unordered_map<std::string, int> rowOfThumbnail;  // a thumbnail URL -> the first row showing it
};

// Any thread. Sorts the files first when asked (by write time, newest first,
// or by name), then builds one row per file; the thumbnails not in the file
// cache yet are queued on the loader. grey: the device is not connected.
FolderRows buildFolderRows(std::vector<boost::shared_ptr<File>> files, bool sort, bool byDate, bool grey,
                           ThumbnailLoader& thumbnails);
// One row; any thread. thumbnail, when given, receives the row's thumbnail
// URL (row_tag::kThumbnailUrl; empty for none).
kit::TableRow buildFolderRow(const File& file, bool grey, ThumbnailLoader& thumbnails,
                             std::string* thumbnail = nullptr);

}  // namespace halvio::app
