#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "model/cacheable.h"
#include "model/file_set.h"

class Device;
class TasksQueue;
namespace UPnP {
class Item;
}  // namespace UPnP
namespace com_tobrant {
class SMBError;
}  // namespace com_tobrant

// One folder or file of a share. Always held by a boost::shared_ptr
// (boost::make_shared<File>(...)). A share's root has an empty name, a
// non-empty share name once the share is named, id and parent id 0, and the
// share's URL; every other file has a name and the URL
// "<parent URL>/<percent-encoded name>".
//
// Threads: the URL, the share name, the media-server item and thumbnail, the
// catalogue error and the access time are written by workers while screens read them; they are guarded by the
// file's own lock (the access time is atomic) and read as copies. The other
// fields (id, ids, name, size, attributes, times) are written by the code
// that makes the file (a listing or the database) before it hands the file
// out, and only read afterwards.
//
// Memory: a listing makes one File per entry (a hundred thousand for a large
// folder), so a File keeps no copy of its parent's URL (the children of one
// listing share it, and url() appends the name when asked) and keeps what
// only some files have (share name, media item and thumbnail, catalogue
// error) apart.
class File : public Cacheable, public boost::enable_shared_from_this<File> {
 public:
  static constexpr std::uint16_t FolderAttribute = 0x10;
  static constexpr std::uint16_t HiddenAttribute = 0x02;

  // Folders before files, then names as unsigned bytes (a prefix first);
  // the order of FileSet. Both pointers must be non-null.
  typedef FileCompareByName CompareByName;

  // A null name counts as empty. Attributes 0x10 for a folder, else 0; size 0;
  // the three times 1400-01-01 00:00:00; no URL, share name or media item.
  // The file keeps the listing queue shared by all files of the device
  // (none when device is null) and a weak reference to the device: a file
  // may outlive its device (a refresh drops the device while a screen still
  // shows the folder).
  File(Device* device, int shareId, int parentId, const char* name, bool isFolder);
  ~File() override;

  bool isFolder() const { return (m_attributes & FolderAttribute) != 0; }

  // URL := parentUrl, then (unless this is a share root) '/' and the encoded
  // name. A non-root file must have a name. The second form shares the
  // parent's URL with the other children of a listing (not null).
  void setParentUrl(const std::string& parentUrl);
  void setParentUrl(const boost::shared_ptr<const std::string>& parentUrl);
  std::string url() const;
  // Set only on a share root; how a root is recognised.
  std::string shareName() const;
  // Used by Share to keep its root in step.
  void setRootUrl(const std::string& url, const std::string& shareName);

  // The media-server counterpart, null when none. setUpnpItem keeps a deep
  // copy (a Container becomes an Item of type 1).
  boost::shared_ptr<UPnP::Item> upnpItem() const;
  void setUpnpItem(const UPnP::Item& item);

  // The file cache's key of the thumbnail the device's media server serves
  // for the file (FileCache::thumbnailUrl of the device and the item's
  // thumbnail URL), as the last listing that paired the folder found it;
  // stored with the listing, so that a listing read back from the database
  // finds the thumbnail the cache kept. Empty when none.
  std::string thumbnailKey() const;
  void setThumbnailKey(const std::string& key);

  // Whether the file cache holds a finished copy of url(); its cache path.
  bool isDownloaded() const;
  std::string localPath() const;

  // Lists the folder's children on the device's listing queue: from the
  // database (online false) or over SMB (online true, device connected). The
  // callbacks run on the queue's worker; the task keeps the folder and its
  // device alive until it has run.
  // - Online with the device not connected, or gone: nothing is queued,
  //   neither callback runs (connect the device and ask again).
  // - Offline with the device gone: onFiles(false, empty, null).
  // - Online: the listing (hidden entries left out) is stored for the offline
  //   view, the folder's access time stamped, and the children paired with
  //   the media server's objects when the device's check found one (all its
  //   browses within MediaServerClient::exchangeLimit(); a server that used
  //   it all is left alone for a while: Device::_impl::mediaServerSilent); a check still
  //   running is not waited for (pairingError says so). A storage or media failure
  //   does not fail the listing: the children still arrive, error null, and
  //   catalogueError() or pairingError() says why (after a storage failure
  //   the time stays and the ids are 0). An SMB refusal
  //   calls onError only; any other failure calls onFiles(true, children made
  //   so far, &error).
  // - Offline: onFiles(false, stored children, null); empty when none were
  //   stored or the database cannot be read. onError is never called.
  // Both callbacks must be set; only folders may be listed.
  // - Online with onPaired given: the children arrive without waiting for
  //   the media server, and the pairing follows on the device's media queue
  //   within the same budget; once it paired them (stored again with their
  //   thumbnails) onPaired gets the same children, now with their items.
  //   Not called when the pairing failed (pairingError() says why) or the
  //   server is left alone after it was found silent.
  typedef std::function<void(bool online, FileSet& files, std::exception* error)> FilesCallback;
  typedef std::function<void(const com_tobrant::SMBError& error)> ErrorCallback;
  typedef std::function<void(FileSet& files)> PairedCallback;
  void requestChildren(bool online, FilesCallback onFiles, ErrorCallback onError, PairedCallback onPaired = {});
  // The database error of this folder's last listing (an online listing that
  // could not be stored, or stored children that could not be read), set
  // before the callback runs; empty when the database part worked.
  std::string catalogueError() const;
  void setCatalogueError(const std::string& error);
  // Why the children of this folder's last online listing were not paired
  // with the media server's objects (the server's failure, naming it; a
  // check of the server that did not answer or still ran), set before the
  // callback runs; empty when the pairing worked or the device has no media
  // server.
  std::string pairingError() const;
  void setPairingError(const std::string& error);

  // The file's device; null when it is gone (or the file has none).
  boost::shared_ptr<Device> device() const { return m_device.lock(); }
  const boost::shared_ptr<TasksQueue>& queue() const { return m_queue; }

  std::int64_t size() const { return m_size; }
  int id() const { return m_id; }
  int shareId() const { return m_shareId; }
  int parentId() const { return m_parentId; }
  const std::string& name() const { return m_name; }
  std::uint16_t attributes() const { return m_attributes; }
  const boost::posix_time::ptime& created() const { return m_created; }
  const boost::posix_time::ptime& accessed() const { return m_accessed; }
  const boost::posix_time::ptime& written() const { return m_written; }

  void setSize(std::int64_t size) { m_size = size; }
  void setId(int id) { m_id = id; }
  void setShareId(int id) { m_shareId = id; }
  void setParentId(int id) { m_parentId = id; }
  void setAttributes(std::uint16_t attributes) { m_attributes = attributes; }
  void setCreated(const boost::posix_time::ptime& t) { m_created = t; }
  void setAccessed(const boost::posix_time::ptime& t) { m_accessed = t; }
  void setWritten(const boost::posix_time::ptime& t) { m_written = t; }

 private:
  std::int64_t m_size;
  int m_id;
  int m_shareId;
  int m_parentId;
  std::string m_name;
  std::uint16_t m_attributes;
  boost::posix_time::ptime m_created;
  boost::posix_time::ptime m_accessed;
  boost::posix_time::ptime m_written;
  const boost::weak_ptr<Device> m_device;
  boost::shared_ptr<TasksQueue> m_queue;

  // What only some files have.
  struct Extras {
    std::string shareName;                   // a share root only
    boost::shared_ptr<UPnP::Item> upnpItem;  // paired with the media server
    std::string thumbnailKey;                // the same, or stored
    std::string catalogueError;              // a folder that was listed
    std::string pairingError;                // the same
  };
  Extras& extras();  // made on first use; m_mutex held

  mutable boost::mutex m_mutex;  // guards the three fields below
  // The URL of the folder holding the file (url() appends the name), or with
  // m_ownUrl the file's own URL (a share root's). Null: no URL yet.
  boost::shared_ptr<const std::string> m_parentUrl;
  bool m_ownUrl = false;
  std::unique_ptr<Extras> m_extras;
};
