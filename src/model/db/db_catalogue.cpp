// The offline catalogue of "halvio.db": devices and shares (the folder
// listings are in db_folder_listing.cpp). Writing is a synchronisation by key
// (device id, share name), so every object keeps its row id from one session
// to the next.
#include <boost/make_shared.hpp>

#include "model/db/database_error.h"
#include "model/db/db_helper.h"
#include "model/db/db_writes.h"
#include "model/db/statement.h"
#include "model/db/time_text.h"
#include "model/device.h"
#include "model/share.h"
#include "platform/log.h"

using halvio::db::readTime;
using halvio::db::timeText;

namespace {

typedef boost::lock_guard<boost::recursive_mutex> Lock;

using db_detail::executeLogged;

}  // namespace

// ---- Devices -------------------------------------------------------------------

void DbHelper::getDevices(std::vector<boost::shared_ptr<Device>>& devices) {
  Lock lock(m_mutex);
  devices.clear();
  sqlite3pp::query q(m_db, "SELECT device_id, alias, access_time, model, ip, serial FROM devices");
  for (sqlite3pp::query::row row : q) {
    const std::string id = row.get<std::string>(0);
    const std::string name = row.get<std::string>(1);
    // Never listed: earlier than any time.
    const boost::posix_time::ptime time =
        row.is_null(2) ? boost::posix_time::ptime(boost::posix_time::neg_infin) : readTime(row.get<std::string>(2));
    boost::shared_ptr<Device> device = boost::make_shared<Device>(id, name, nullptr, time);
    if (!row.is_null(3) || !row.is_null(5)) {
      DeviceInfo info;
      info.lanAddress = "-1";
      if (!row.is_null(3)) info.model = row.get<std::string>(3);
      // The serial the last device list gave: what the device must name at
      // its last LAN address before it is taken for itself.
      if (!row.is_null(5)) info.serial = row.get<std::string>(5);
      info.isOwner = false;
      info.online = 3;
      device->setInfo(info);
    }
    if (!row.is_null(4)) device->restoreLastAddress(row.get<std::string>(4));
    devices.push_back(device);
  }
}

void DbHelper::saveDevices(const std::vector<boost::shared_ptr<Device>>& devices) {
  Lock lock(m_mutex);
  // Only the stored ids: a Device made here would look for the Model (its
  // state signal) while this lock is held, the opposite order of the Model's
  // start, which reads the devices while it holds the Model's instance lock.
  std::vector<std::string> stored;
  {
    sqlite3pp::query q(m_db, "SELECT device_id FROM devices");
    for (sqlite3pp::query::row row : q) stored.push_back(row.get<std::string>(0));
  }
  auto listed = [&devices](const std::string& id) {
    for (const auto& d : devices) {
      if (d && d->id() == id) return true;
    }
    return false;
  };
  for (const auto& id : stored) {
    if (!listed(id)) deleteDevice(id);
  }
  for (const auto& d : devices) {
    if (!d) continue;
    bool known = false;
    for (const auto& id : stored) known = known || id == d->id();
    if (known) {
      updateDevice(*d);
    } else {
      insertDevice(*d);
    }
  }
}

void DbHelper::insertDevice(Device& device) {
  Lock lock(m_mutex);
  sqlite3pp::statement st(
      m_db, "INSERT INTO devices (device_id, alias, ip, model, serial) VALUES(:deviceId, :name, :ip, :model, :serial)");
  const DeviceInfo info = device.info();
  st.bind(":deviceId", device.id()).bind(":name", device.name()).bind(":ip", device.lastAddress());
  st.bind(":model", info.model).bind(":serial", info.serial);
  st.execute();
}

void DbHelper::updateDevice(Device& device) {
  Lock lock(m_mutex);
  sqlite3pp::statement st(
      m_db, "UPDATE devices SET alias = :name , model = :model, ip = :ip, serial = :serial WHERE device_id = :deviceId");
  const DeviceInfo info = device.info();
  st.bind(":name", device.name()).bind(":model", info.model).bind(":ip", device.lastAddress());
  st.bind(":serial", info.serial).bind(":deviceId", device.id());
  st.execute();
}

void DbHelper::deleteDevice(const std::string& deviceId) {
  Lock lock(m_mutex);
  try {
    sqlite3pp::statement st(m_db, "DELETE FROM devices WHERE device_id = :deviceId");
    st.bind(":deviceId", deviceId);
    executeLogged(st, "deleting a device");
  } catch (const sqlite3pp::database_error& e) {
    HALVIO_LOG("Database: deleting a device failed: " << halvio::quotedForLog(e.what()));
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
  // The shares are stored under the device's row: without it (the device
  // list could not be stored) no share row is tried, so the cause stays the
  // missing row rather than the foreign key's refusal.
  {
    sqlite3pp::query q(m_db, "SELECT 1 FROM devices WHERE device_id = :deviceId");
    q.bind(":deviceId", device->id());
    if (!q.next()) throw sqlite3pp::database_error("the device " + device->id() + " is not stored");
  }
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
    HALVIO_LOG("Database: stamping the device's access time failed: " << halvio::quotedForLog(e.what()));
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
    HALVIO_LOG("Database: deleting a share failed: " << halvio::quotedForLog(e.what()));
  }
}
