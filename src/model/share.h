#pragma once

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include "model/cacheable.h"

class Device;
class File;

// One share of a device, owning the File that is its root folder. A share lives
// in its device's share list and is reached through LockedShares/LockedShare:
// its own fields (id, name, comment, credentials) are guarded by the device
// mutex those holders keep, and every writer (enumeration, database code,
// share settings) holds it. The root is never null; its URL and share name are
// guarded inside the File, so a screen may keep the root beyond the lock.
//
// The share's URL is "smb://[user[:password]@]<device key>[/<share name>]",
// user and password percent-encoded, the name encoded as a path. The device key
// stands for the device's address until a connection is opened.
class Share : public Cacheable {
 public:
  // A share read from the database: its row id and name.
  Share(Device* device, int id, const std::string& name);
  // A share being enumerated: id 0, empty name; set the name afterwards.
  explicit Share(Device* device);
  ~Share() override;

  std::string url() const;
  // Device::id of the share's device: the host of every URL of the share.
  const std::string& deviceId() const;

  // Null counts as empty. Rebuilds the root's URL and share name; files made
  // from the old root URL keep their URLs.
  void setCredentials(const char* user, const char* password);
  // Sets the name and rebuilds the root's URL and share name.
  void setName(const std::string& name);
  // The database row id (0 until saved); the root's share id follows it.
  void setId(int id);
  void setComment(const std::string& comment) { m_comment = comment; }

  // A new share with the same fields and access time and the same root
  // folder (shared, not copied), for handing a list out beyond the device
  // mutex. The caller owns it.
  std::unique_ptr<Share> copy() const;

  Device* device() const { return m_device; }
  const boost::shared_ptr<File>& root() const { return m_root; }
  int id() const { return m_id; }
  const std::string& name() const { return m_name; }
  const std::string& comment() const { return m_comment; }
  const std::string& user() const { return m_user; }
  const std::string& password() const { return m_password; }

 private:
  Share(Device* device, boost::shared_ptr<File> root);
  void updateRoot();

  Device* m_device;                // not owned
  boost::shared_ptr<File> m_root;  // never null
  int m_id;
  std::string m_name;
  std::string m_comment;
  std::string m_user;
  std::string m_password;
};
