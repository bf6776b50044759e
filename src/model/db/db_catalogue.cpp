// The offline catalogue of "halvio.db": devices, shares and folder listings.
// Writing is a synchronisation by key (device id, share name, entry kind and
// name), so every object keeps its row id from one session to the next.
#include <boost/make_shared.hpp>

#include "model/db/database_error.h"
#include "model/db/db_helper.h"
#include "model/db/db_writes.h"
#include "model/db/statement.h"
#include "model/db/time_text.h"
#include "model/db/transaction.h"
#include "model/device.h"
#include "model/file.h"
#include "model/file_cache.h"
#include "model/share.h"
#include "platform/log.h"

using halvio::db::readTime;
using halvio::db::timeText;

namespace {

typedef boost::lock_guard<boost::recursive_mutex> Lock;

// The downloaded copy of a remote file is out of date: it leaves the file
// cache (what removing a download does).
void removeDownloadedCopy(const std::string& url) {
  if (url.empty()) return;
  FileCache* cache = FileCache::existingInstance();
  if (!cache) return;
  try {
    cache->remove(url.c_str());
  } catch (const std::exception& e) {
    HALVIO_LOG("Database: dropping an outdated download failed: " << e.what());
  }
}

using db_detail::executeLogged;

}  // namespace

// ---- Devices -------------------------------------------------------------------

void DbHelper::getDevices(std::vector<boost::shared_ptr<Device>>& devices) {
  Lock lock(m_mutex);
  devices.clear();
  sqlite3pp::query q(m_db, "SELECT device_id, alias, access_time, model FROM devices");
  for (sqlite3pp::query::row row : q) {
    const std::string id = row.get<std::string>(0);
    const std::string name = row.get<std::string>(1);
    // Never listed: earlier than any time.
    const boost::posix_time::ptime time =
        row.is_null(2) ? boost::posix_time::ptime(boost::posix_time::neg_infin) : readTime(row.get<std::string>(2));
    boost::shared_ptr<Device> device = boost::make_shared<Device>(id, name, nullptr, time);
    if (!row.is_null(3)) {
      DeviceInfo info;
      info.lanAddress = "-1";
      info.model = row.get<std::string>(3);
      info.isOwner = false;
      info.online = 3;
      device->setInfo(info);
    }
    devices.push_back(device);
  }
}

void DbHelper::saveDevices(const std::vector<boost::shared_ptr<Device>>& devices) {
  Lock lock(m_mutex);
  std::vector<boost::shared_ptr<Device>> stored;
  getDevices(stored);
  auto listed = [&devices](const std::string& id) {
    for (const auto& d : devices) {
      if (d && d->id() == id) return true;
    }
    return false;
  };
  for (const auto& s : stored) {
    if (!listed(s->id())) deleteDevice(s->id());
  }
  for (const auto& d : devices) {
    if (!d) continue;
    bool known = false;
    for (const auto& s : stored) known = known || s->id() == d->id();
    if (known) {
      updateDevice(*d);
    } else {
      insertDevice(*d);
    }
  }
}

void DbHelper::insertDevice(Device& device) {
  Lock lock(m_mutex);
  sqlite3pp::statement st(m_db, "INSERT INTO devices (device_id, alias, ip, model) VALUES(:deviceId, :name, :ip, :model)");
  st.bind(":deviceId", device.id()).bind(":name", device.name()).bind(":ip", device.ip());
  st.bind(":model", device.info().model);
  st.execute();
}

void DbHelper::updateDevice(Device& device) {
  Lock lock(m_mutex);
  sqlite3pp::statement st(m_db, "UPDATE devices SET alias = :name , model = :model, ip = :ip WHERE device_id = :deviceId");
  st.bind(":name", device.name()).bind(":model", device.info().model).bind(":ip", device.ip());
  st.bind(":deviceId", device.id());
  st.execute();
}

void DbHelper::deleteDevice(const std::string& deviceId) {
  Lock lock(m_mutex);
  try {
    sqlite3pp::statement st(m_db, "DELETE FROM devices WHERE device_id = :deviceId");
    st.bind(":deviceId", deviceId);
    executeLogged(st, "deleting a device");
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: deleting a device failed: " << e.what());
  }
}

void DbHelper::deleteAllDevices() {
  Lock lock(m_mutex);
  executeIgnoringFailure("deleting every device", "DELETE FROM devices");
}

// ---- Shares --------------------------------------------------------------------

void DbHelper::getShares(Device* device, boost::ptr_vector<Share>& shares) {
  Lock lock(m_mutex);
  shares.clear();
  if (!device) return;
  sqlite3pp::query q(m_db,
                     "SELECT _ID, name, comment, user, password, access_time FROM shares WHERE device_id = :deviceId");
  q.bind(":deviceId", device->id());
  for (sqlite3pp::query::row row : q) {
    std::unique_ptr<Share> share(new Share(device, row.get<int>(0), row.get<std::string>(1)));
    share->setComment(row.get<std::string>(2));
    const std::string user = row.get<std::string>(3);
    const std::string password = row.get<std::string>(4);
    share->setCredentials(user.c_str(), password.c_str());
    if (!row.is_null(5)) share->setAccessTime(readTime(row.get<std::string>(5)));
    shares.push_back(share.release());
  }
}

void DbHelper::saveShares(Device* device, boost::ptr_vector<Share>& shares) {
  Lock lock(m_mutex);
  if (!device) return;
  boost::ptr_vector<Share> stored;
  getShares(device, stored);
  for (const Share& s : stored) {
    bool listed = false;
    for (const Share& f : shares) listed = listed || f.name() == s.name();
    if (!listed) deleteShare(s.id());
  }
  for (Share& fresh : shares) {
    const Share* match = nullptr;
    for (const Share& s : stored) {
      if (s.name() == fresh.name()) {
        match = &s;
        break;
      }
    }
    if (!match) {
      insertShare(fresh);
      continue;
    }
    fresh.setId(match->id());
    // The credentials kept for the share win over those of the listing.
    fresh.setCredentials(match->user().c_str(), match->password().c_str());
    updateShare(fresh);
  }
  const boost::posix_time::ptime now = halvio::db::localNowSeconds();
  device->setAccessTime(now);
  try {
    sqlite3pp::statement st(m_db, "UPDATE devices SET access_time = :now WHERE device_id = :deviceId");
    st.bind(":now", timeText(now)).bind(":deviceId", device->id());
    executeLogged(st, "stamping the device's access time");
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: stamping the device's access time failed: " << e.what());
  }
}

void DbHelper::insertShare(Share& share) {
  Lock lock(m_mutex);
  sqlite3pp::statement st(m_db,
                          "INSERT INTO shares (device_id, name, comment, user, password) VALUES ( :deviceId , :name , "
                          ":comment , :user , :password )");
  st.bind(":deviceId", share.deviceId()).bind(":name", share.name()).bind(":comment", share.comment());
  st.bind(":user", share.user()).bind(":password", share.password());
  st.execute();
  share.setId(static_cast<int>(m_db.last_insert_rowid()));
}

void DbHelper::updateShare(Share& share) {
  Lock lock(m_mutex);
  sqlite3pp::statement st(m_db,
                          "UPDATE shares SET comment = :comment, user = :user, password = :password WHERE _ID = :id");
  st.bind(":comment", share.comment()).bind(":user", share.user()).bind(":password", share.password());
  st.bind(":id", share.id());
  st.execute();
}

void DbHelper::deleteShare(int shareId) {
  Lock lock(m_mutex);
  try {
    sqlite3pp::statement st(m_db, "DELETE FROM shares WHERE _ID = :id");
    st.bind(":id", shareId);
    executeLogged(st, "deleting a share");
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: deleting a share failed: " << e.what());
  }
}

// ---- Folder listings -----------------------------------------------------------

void DbHelper::getFiles(Device* device, int shareId, int parentId, FileSet& files) {
  Lock lock(m_mutex);
  files.clear();
  static const char kColumns[] =
      "SELECT _ID, share_id, name, attrs, size, create_tm, access_tm, write_tm, parent_id, access_time FROM files ";
  sqlite3pp::query q(m_db, parentId != 0 ? std::string(kColumns) + "WHERE parent_id = :parent"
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
    files.insert(file);
  }
}

void DbHelper::saveFiles(Device* device, int shareId, int parentId, const std::string& folderUrl, FileSet& files) {
  Lock lock(m_mutex);
  FileSet stored;
  getFiles(device, shareId, parentId, stored);
  // The stored entries get the URLs the listing gives its entries, so that a
  // vanished entry's downloaded copy is found.
  if (!folderUrl.empty()) {
    for (const auto& s : stored) {
      if (!s->name().empty()) s->setParentUrl(folderUrl);
    }
  }
  {
    // All or nothing: a failure rolls the whole listing back and reaches the
    // caller.
    sqlite3pp::transaction tx(m_db, /*immediate=*/true);
    for (const auto& s : stored) {
      if (files.find(s) == files.end()) deleteFile(*s);
    }
    for (const auto& fresh : files) {
      auto match = stored.find(fresh);
      if (match != stored.end()) {
        fresh->setId((*match)->id());
        updateFile(**match, *fresh);
      } else {
        insertFile(*fresh);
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
    HALVIO_LOG("Database: stamping the listing's access time failed: " << e.what());
  }
}

namespace {

void bindFileFields(sqlite3pp::statement& st, const File& file) {
  st.bind(":attrs", static_cast<int>(file.attributes())).bind(":size", static_cast<long long>(file.size()));
  st.bind(":createTm", timeText(file.created())).bind(":accessTm", timeText(file.accessed()));
  st.bind(":writeTm", timeText(file.written()));
}

}  // namespace

void DbHelper::insertFile(File& file) {
  Lock lock(m_mutex);
  sqlite3pp::statement st(m_db,
                          "INSERT INTO files (share_id, name, attrs, size, create_tm, access_tm, write_tm, parent_id) "
                          "VALUES ( :shareId , :name , :attrs , :size , :createTm , :accessTm , :writeTm , :parentId )");
  st.bind(":shareId", file.shareId()).bind(":name", file.name());
  bindFileFields(st, file);
  if (file.parentId() != 0) {
    st.bind(":parentId", file.parentId());
  } else {
    st.bind_null(":parentId");
  }
  st.execute();
  file.setId(static_cast<int>(m_db.last_insert_rowid()));
}

void DbHelper::updateFile(File& stored, File& fresh) {
  Lock lock(m_mutex);
  if (stored.size() != fresh.size() || stored.written() != fresh.written()) removeDownloadedCopy(fresh.url());
  sqlite3pp::statement st(m_db,
                          "UPDATE files SET attrs = :attrs, size = :size, create_tm = :createTm, access_tm = "
                          ":accessTm, write_tm = :writeTm WHERE _ID = :fileId");
  bindFileFields(st, fresh);
  st.bind(":fileId", fresh.id());
  st.execute();
}

void DbHelper::deleteFile(File& file) {
  Lock lock(m_mutex);
  removeDownloadedCopy(file.url());
  try {
    sqlite3pp::statement st(m_db, "DELETE FROM files WHERE _ID = :id");
    st.bind(":id", file.id());
    executeLogged(st, "deleting a listing entry");
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: deleting a listing entry failed: " << e.what());
  }
}
