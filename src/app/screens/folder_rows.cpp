/*
 * Turns a folder's files into table rows, plus two maps that lead from a file's URL or a thumbnail
 * back to a row number. Sorting comes first, because row numbers are positions in the sorted list.
 * Each row's texts and marks go into its tag, and the thumbnail loader supplies the path of a
 * picture.
 */
#include "app/screens/folder_rows.h"

#include <QVariantMap>

#include "app/kit/shown_name.h"
#include "app/screens/file_cell_texts.h"
#include "app/screens/file_kinds.h"
#include "app/screens/thumbnail_loader.h"
#include "model/file.h"
#include "platform/log.h"

namespace halvio::app {

kit::TableRow buildFolderRow(const File& file, bool grey, ThumbnailLoader& thumbnails, std::string* thumbnail) {
  kit::TableRow row;
  QVariantMap tag;
  row.text = kit::nameText(file.name());
  tag[row_tag::kGrey] = grey;
  if (file.isFolder()) {
    tag[row_tag::kFolder] = true;
    row.disclosure = true;
  } else {
    tag[row_tag::kSize] = fileSizeText(file.size());
    tag[row_tag::kDate] = fileDateText(file.written());
    bool cached = false;
    try {
      // If this check throws, cached stays false and the row is still built, so one bad file does
      // not cost the whole folder.
      cached = file.isDownloaded();
    } catch (const std::exception& e) {
      HALVIO_LOG("folder row " << halvio::quotedForLog(file.name()) << ": " << halvio::quotedForLog(halvio::redact(e.what())));
    }
    tag[row_tag::kCached] = cached;
    // The media server's thumbnail, fetched when the cache lacks it; else
    // the one a stored listing names, shown only when the cache kept it.
    std::string thumb = thumbnailUrl(file);
    std::string path;
    if (!thumb.empty()) {
      path = thumbnails.thumbnailFile(thumb);
    } else if (!(thumb = file.thumbnailKey()).empty()) {
      path = thumbnails.storedThumbnailFile(thumb);
    }
    // Handed out even when path is empty, so a row whose picture is not there yet can still be
    // found by its thumbnail.
    if (thumbnail) *thumbnail = thumb;
    tag[row_tag::kThumbnailUrl] = QString::fromStdString(thumb);
    if (!path.empty()) {
      tag[row_tag::kThumbnail] = true;
      tag[row_tag::kThumbnailPath] = QString::fromStdString(path);
    }
  }
  row.tag = tag;
  return row;
}

FolderRows buildFolderRows(std::vector<boost::shared_ptr<File>> files, bool sort, bool byDate, bool grey,
                           ThumbnailLoader& thumbnails) {
  FolderRows built;
  if (sort) sortFiles(files, byDate);
  built.rows.reserve(static_cast<int>(files.size()));
  built.rowOfUrl.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const File& file = *files[i];
    const int index = static_cast<int>(i);
    // Fresh for each file, because buildFolderRow leaves it untouched for a folder.
    std::string thumb;
    built.rows.append(buildFolderRow(file, grey, thumbnails, &thumb));
    // emplace keeps an existing entry, so a repeated URL stays mapped to its first row.
    built.rowOfUrl.emplace(file.url(), index);
    if (!thumb.empty()) built.rowOfThumbnail.emplace(std::move(thumb), index);
  }
  // Moved only after the loop, which still reads the files by reference.
  built.files = std::move(files);
  return built;
}

}  // namespace halvio::app
