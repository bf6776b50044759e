// Folder listings of the offline catalogue: a folder's stored children, and
// the synchronisation of them with a fresh listing.
//
// A folder may hold a hundred thousand entries, and it is written at every
// online listing: the synchronisation walks the stored rows once as SQLite
// hands them out and looks each up among the fresh entries by kind and name
// (no File object is made for a stored row, no stored time is parsed), then
// writes only the rows that differ, through statements prepared once for the
// whole listing, in one transaction.
#include <algorithm>
#include <string_view>
#include <vector>

#include <boost/make_shared.hpp>

#include "model/db/database_error.h"
#include "model/db/db_helper.h"
#include "model/db/db_writes.h"
#include "model/db/statement.h"
#include "model/db/time_text.h"
#include "model/db/transaction.h"
#include "model/file.h"
#include "model/file_cache.h"
#include "platform/log.h"
#include "platform/url.h"

using halvio::db::readTime;
using halvio::db::timeText;

namespace {

typedef boost::lock_guard<boost::recursive_mutex> Lock;

using db_detail::executeLogged;

const char kInsertFile[] =
    "INSERT INTO files (share_id, name, attrs, size, create_tm, access_tm, write_tm, parent_id, thumbnail) "
    "VALUES ( :shareId , :name , :attrs , :size , :createTm , :accessTm , :writeTm , :parentId , "
    ":thumbnail )";
const char kUpdateFile[] =
    "UPDATE files SET attrs = :attrs, size = :size, create_tm = :createTm, access_tm = "
    ":accessTm, write_tm = :writeTm, thumbnail = :thumbnail WHERE _ID = :fileId";
const char kDeleteFile[] = "DELETE FROM files WHERE _ID = :id";

// The downloaded copy of a remote file is out of date: it leaves the file
// cache (what removing a download does).
void removeDownloadedCopy(const std::string& url) {
  if (url.empty()) return;
  FileCache* cache = FileCache::existingInstance();
  if (!cache) return;
  try {
    cache->remove(url.c_str());
  } catch (const std::exception& e) {
    HALVIO_LOG("Database: dropping an outdated download failed: " << halvio::quotedForLog(e.what()));
  }
}

// An entry's values as its row holds them.
struct RowValues {
  explicit RowValues(const File& file)
      : attrs(file.attributes()),
        size(static_cast<long long>(file.size())),
        created(timeText(file.created())),
        accessed(timeText(file.accessed())),
        written(timeText(file.written())),
        thumbnail(file.thumbnailKey()) {}

  int attrs;
  long long size;
  std::string created;
  std::string accessed;
  std::string written;
  std::string thumbnail;  // NULL when empty
};

void bindFileFields(sqlite3pp::statement& st, const RowValues& values) {
  st.bind(":attrs", values.attrs).bind(":size", values.size);
  st.bind(":createTm", values.created).bind(":accessTm", values.accessed).bind(":writeTm", values.written);
  if (values.thumbnail.empty()) {
    st.bind_null(":thumbnail");
  } else {
    st.bind(":thumbnail", values.thumbnail);
  }
}

// Inserts file's row through insert (a statement of kInsertFile) and gives
// the file its id.
void insertRow(sqlite3pp::database& db, sqlite3pp::statement& insert, File& file) {
  insert.bind(":shareId", file.shareId()).bind(":name", file.name());
  bindFileFields(insert, RowValues(file));
  if (file.parentId() != 0) {
    insert.bind(":parentId", file.parentId());
  } else {
    insert.bind_null(":parentId");
  }
  insert.execute();
  file.setId(static_cast<int>(db.last_insert_rowid()));
}

void updateRow(sqlite3pp::statement& update, const File& fresh) {
  bindFileFields(update, RowValues(fresh));
  update.bind(":fileId", fresh.id());
  update.execute();
}

void deleteRow(sqlite3pp::statement& erase, int id) {
  erase.bind(":id", id);
  executeLogged(erase, "deleting a listing entry");
}

// The fresh entries in the set's order (folders first, then names as
// unsigned bytes), found by kind and name without making a File to compare.
class FreshEntries {
 public:
  explicit FreshEntries(const FileSet& files) {
    m_files.reserve(files.size());
    for (const auto& file : files) m_files.push_back(file.get());
  }

  std::size_t size() const { return m_files.size(); }
  File& at(std::size_t i) const { return *m_files[i]; }

  // The position of the entry of that kind and name; size() when none.
  // std::string_view compares its bytes as unsigned values, as the set does.
  std::size_t find(bool folder, std::string_view name) const {
    auto before = [](const File* file, const std::pair<bool, std::string_view>& key) {
      if (file->isFolder() != key.first) return file->isFolder();
      return std::string_view(file->name()) < key.second;
    };
    auto it = std::lower_bound(m_files.begin(), m_files.end(), std::make_pair(folder, name), before);
    if (it == m_files.end() || (*it)->isFolder() != folder || std::string_view((*it)->name()) != name)
      return size();
    return static_cast<std::size_t>(it - m_files.begin());
  }

 private:
  std::vector<File*> m_files;
};

// What the walk over the stored rows decided for each fresh entry.
enum class Fresh : unsigned char { New, Same, Changed };

// A stored column that differs from the fresh value; NULL always differs.
bool differs(const sqlite3pp::query::row& row, int column, long long value) {
  return row.is_null(column) || row.get<long long>(column) != value;
}
bool differs(const sqlite3pp::query::row& row, int column, const std::string& text) {
  return row.is_null(column) || row.text(column) != text;
}
// The stored text of a column that holds NULL for none; "" for NULL.
std::string_view optionalText(const sqlite3pp::query::row& row, int column) {
  return row.is_null(column) ? std::string_view() : row.text(column);
}

}  // namespace

void DbHelper::getFiles(Device* device, int shareId, int parentId, FileSet& files) {
  Lock lock(m_mutex);
  files.clear();
  static const char kColumns[] =
      "SELECT _ID, share_id, name, attrs, size, create_tm, access_tm, write_tm, parent_id, access_time, "
      "thumbnail FROM files ";
  sqlite3pp::query q(m_db, parentId != 0
                               ? std::string(kColumns) + "WHERE parent_id = :parent"
                               : std::string(kColumns) + "WHERE share_id = :share AND parent_id is null");
  q.bind(":parent", parentId).bind(":share", shareId);
  for (sqlite3pp::query::row row : q) {
    const std::string name = row.get<std::string>(2);
    auto file = boost::make_shared<File>(device, row.get<int>(1), row.get<int>(8), name.c_str(), false);
    file->setId(row.get<int>(0));
    file->setAttributes(static_cast<std::uint16_t>(row.get<int>(3)));
    file->setSize(row.get<long long>(4));
    // One unreadable time spoils only its own field.
    file->setCreated(readTime(row.get<std::string>(5)));
    file->setAccessed(readTime(row.get<std::string>(6)));
    file->setWritten(readTime(row.get<std::string>(7)));
    if (!row.is_null(9)) file->setAccessTime(readTime(row.get<std::string>(9)));
    if (!row.is_null(10)) file->setThumbnailKey(row.get<std::string>(10));
    files.insert(file);
  }
}

void DbHelper::saveFiles(Device* /*device*/, int shareId, int parentId, const std::string& folderUrl,
                         FileSet& files, bool paired) {
  Lock lock(m_mutex);
  const FreshEntries fresh(files);
  std::vector<Fresh> decided(fresh.size(), Fresh::New);
  std::vector<int> vanished;
  {
    // All or nothing: a failure rolls the whole listing back and reaches the
    // caller. The stored rows are read inside the transaction, so no other
    // connection changes them between the comparison and the writes.
    sqlite3pp::transaction tx(m_db, /*immediate=*/true);
    // The entries are stored under the share's row or the folder's own:
    // without it (its listing could not be stored) no entry is tried, so the
    // cause is the missing row rather than the foreign key's refusal.
    {
      sqlite3pp::query owner(m_db, parentId != 0 ? "SELECT 1 FROM files WHERE _ID = :id"
                                                 : "SELECT 1 FROM shares WHERE _ID = :share");
      owner.bind(":id", parentId).bind(":share", shareId);
      if (!owner.next())
        throw sqlite3pp::database_error(parentId != 0 ? "the folder's own entry is not stored"
                                                      : "the share is not stored");
    }
    {
      sqlite3pp::query stored(
          m_db, parentId != 0 ? "SELECT _ID, name, attrs, size, create_tm, access_tm, write_tm, thumbnail "
                                "FROM files WHERE parent_id = :parent"
                              : "SELECT _ID, name, attrs, size, create_tm, access_tm, write_tm, thumbnail "
                                "FROM files WHERE share_id = :share AND parent_id is null");
      stored.bind(":parent", parentId).bind(":share", shareId);
      while (stored.next()) {
        const sqlite3pp::query::row row = stored.current();
        const int id = row.get<int>(0);
        const std::string_view name = row.text(1);
        const bool folder = !row.is_null(2) && (row.get<int>(2) & File::FolderAttribute) != 0;
        const std::size_t i = fresh.find(folder, name);
        if (i == fresh.size()) {
          // Gone from the folder: a later file of that name must not pass
          // for downloaded with the old bytes. (A folder has no copy; the
          // URL may be a fresh file's of the same name.)
          vanished.push_back(id);
          if (!folder && !folderUrl.empty() && !name.empty()) {
            std::string url = folderUrl;
            removeDownloadedCopy(Url::appendSegment(url, std::string(name)));
          }
          continue;
        }
        if (decided[i] != Fresh::New) {
          // A second row of the same kind and name (never read back: the
          // first one wins); the entry's copy belongs to the first.
          vanished.push_back(id);
          continue;
        }
        File& file = fresh.at(i);
        file.setId(id);
        RowValues values(file);
        const bool outdated = differs(row, 3, values.size) || differs(row, 6, values.written);
        if (outdated) removeDownloadedCopy(file.url());
        // Without a pairing the listing knows no thumbnail: the stored one
        // stays while the file is the one it shows.
        const std::string_view storedThumbnail = optionalText(row, 7);
        if (!paired && !outdated && values.thumbnail.empty() && !storedThumbnail.empty()) {
          values.thumbnail = storedThumbnail;
          file.setThumbnailKey(values.thumbnail);
        }
        const bool changed = outdated || differs(row, 2, values.attrs) || differs(row, 4, values.created) ||
                             differs(row, 5, values.accessed) || storedThumbnail != values.thumbnail;
        decided[i] = changed ? Fresh::Changed : Fresh::Same;
      }
    }
    if (!vanished.empty()) {
      sqlite3pp::statement erase(m_db, kDeleteFile);
      for (int id : vanished) deleteRow(erase, id);
    }
    std::unique_ptr<sqlite3pp::statement> insert, update;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      if (decided[i] == Fresh::New) {
        if (!insert) insert.reset(new sqlite3pp::statement(m_db, kInsertFile));
        insertRow(m_db, *insert, fresh.at(i));
      } else if (decided[i] == Fresh::Changed) {
        if (!update) update.reset(new sqlite3pp::statement(m_db, kUpdateFile));
        updateRow(*update, fresh.at(i));
      }
    }
    tx.commit();
  }
  const std::string now = timeText(halvio::db::localNowSeconds());
  try {
    sqlite3pp::statement st(m_db, parentId != 0 ? "UPDATE files SET access_time = :now WHERE _ID = :id"
                                                : "UPDATE shares SET access_time = :now WHERE _ID = :id");
    st.bind(":now", now).bind(":id", parentId != 0 ? parentId : shareId);
    executeLogged(st, "stamping the listing's access time");
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: stamping the listing's access time failed: " << halvio::quotedForLog(e.what()));
  }
}

void DbHelper::insertFile(File& file) {
  Lock lock(m_mutex);
  sqlite3pp::statement insert(m_db, kInsertFile);
  insertRow(m_db, insert, file);
}

void DbHelper::updateFile(File& stored, File& fresh) {
  Lock lock(m_mutex);
  if (stored.size() != fresh.size() || stored.written() != fresh.written()) removeDownloadedCopy(fresh.url());
  sqlite3pp::statement update(m_db, kUpdateFile);
  updateRow(update, fresh);
}

void DbHelper::deleteFile(File& file) {
  Lock lock(m_mutex);
  removeDownloadedCopy(file.url());
  try {
    sqlite3pp::statement erase(m_db, kDeleteFile);
    deleteRow(erase, file.id());
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: deleting a listing entry failed: " << halvio::quotedForLog(e.what()));
  }
}
