#include "backup/backup_run.h"

#include <vector>

#include "platform/text_conversions.h"
#include "smb/unicode_case.h"

namespace halvio::backup {

std::u16string FolderNames::key(const std::string& name) {
  // A name cut short at an invalid sequence may meet another one: the
  // folder then seems to hold it, and the device is asked.
  return com_tobrant::simpleUpperCase(com_tobrant::utf8ToUtf16(name));
}

void FolderNames::list(com_tobrant::SMBFile& folder) {
  m_listed = false;
  m_names.clear();
  folder.listPages("*", [this](std::vector<std::shared_ptr<com_tobrant::SMBFile>>& page) {
    for (const auto& entry : page) m_names.insert(key(com_tobrant::fileNameFromPath(entry->path())));
  });
  m_listed = true;
}

bool FolderNames::mayBeTaken(const std::string& name) const { return !m_listed || m_names.count(key(name)) != 0; }

void FolderNames::taken(const std::string& name) { m_names.insert(key(name)); }

void FolderNames::freed(const std::string& name) { m_names.erase(key(name)); }

std::shared_ptr<com_tobrant::SMBConnection> BackupRun::connection() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_connection;
}

void BackupRun::setConnection(std::shared_ptr<com_tobrant::SMBConnection> connection) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_connection = std::move(connection);
  if (m_cutOff && m_connection) m_connection->abort();
}

void BackupRun::cutOff() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_cutOff = true;
  // abort() only marks the connection: it never waits for the exchange.
  if (m_connection) m_connection->abort();
}

}  // namespace halvio::backup
