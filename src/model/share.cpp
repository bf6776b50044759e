/*
 * Composes a share's URL from its fields on demand; a change of name or credentials pushes it to
 * the root File through updateRoot, while the id goes there directly.
 */
#include "model/share.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "model/device.h"
#include "model/file.h"
#include "platform/url.h"

namespace {
// deviceId returns a reference, so a null device needs an empty string that outlives the call.
const std::string kNoDevice;
}  // namespace

Share::Share(Device* device, int id, const std::string& name)
    : m_device(device),
      m_root(boost::make_shared<File>(device, id, 0, "", true)),
      m_id(id),
      m_name(name) {
  updateRoot();
}

Share::Share(Device* device) : Share(device, 0, std::string()) {}

Share::Share(Device* device, boost::shared_ptr<File> root) : m_device(device), m_root(std::move(root)), m_id(0) {}

Share::~Share() = default;

std::unique_ptr<Share> Share::copy() const {
  // The fields are assigned directly, since setName, setId or setCredentials on the twin would
  // rewrite the root that both shares use.
  std::unique_ptr<Share> twin(new Share(m_device, m_root));
  twin->m_id = m_id;
  twin->m_name = m_name;
  twin->m_comment = m_comment;
  twin->m_user = m_user;
  twin->m_password = m_password;
  twin->setAccessTime(accessTime());
  return twin;
}

const std::string& Share::deviceId() const {
  return m_device ? m_device->id() : kNoDevice;
}

std::string Share::url() const {
  return Url::compose("smb", m_user, m_password, deviceId(), std::string(), m_name);
}

void Share::setCredentials(const char* user, const char* password) {
  m_user = user ? user : "";
  m_password = password ? password : "";
  updateRoot();
}

void Share::setName(const std::string& name) {
  m_name = name;
  updateRoot();
}

void Share::setId(int id) {
  m_id = id;
  m_root->setShareId(id);
}

void Share::updateRoot() {
  m_root->setRootUrl(url(), m_name);
}
