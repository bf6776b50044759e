#include "app/services/file_settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <cstdlib>

#include "platform/paths.h"
#include "platform/settings_file.h"

namespace halvio::app {
namespace {

// A setting as text. QSettings reads a value with a comma outside quotes as a
// list (of strings, or of typed values when an item starts with '@'): its
// items' texts joined by ','. A typed value other than text or bytes (a
// geometry, a serialised value) is no text: empty. halvio-core reads the
// file alike (iniGeneralValue).
QString settingText(const QVariant& value) {
  switch (value.typeId()) {
    case QMetaType::QString:
    case QMetaType::QByteArray:
      return value.toString();
    case QMetaType::QStringList:
      return value.toStringList().join(',');
    case QMetaType::QVariantList: {
      QStringList items;
      for (const QVariant& item : value.toList()) items << settingText(item);
      return items.join(',');
    }
    default:
      return QString();
  }
}

}  // namespace

std::string FileSettingsStore::defaultPath() { return halvio::settingsFilePath(); }

FileSettingsStore::FileSettingsStore(const std::string& path) {
  const QString file = QString::fromStdString(path);
  const QString folder = QFileInfo(file).absolutePath();
  halvio::makePrivateFolders(QFile::encodeName(folder).toStdString());
  m_settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
}

FileSettingsStore::~FileSettingsStore() { sync(); }

std::string FileSettingsStore::path() const { return m_settings->fileName().toStdString(); }

std::optional<std::string> FileSettingsStore::value(const std::string& key) const {
  const QString k = QString::fromStdString(key);
  if (!m_settings->contains(k)) return std::nullopt;
  return settingText(m_settings->value(k)).toStdString();
}

void FileSettingsStore::setValue(const std::string& key, const std::string& value) {
  m_settings->setValue(QString::fromStdString(key), QString::fromStdString(value));
}

void FileSettingsStore::remove(const std::string& key) { m_settings->remove(QString::fromStdString(key)); }

void FileSettingsStore::sync() {
  // The file is made 0600 (whatever the umask) before QSettings first writes
  // it, which then keeps the mode of the file it replaces: no moment where
  // others may read it, in a settings folder the user made open to them.
  const QByteArray name = QFile::encodeName(m_settings->fileName());
  const int made = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (made >= 0) {
    ::fchmod(made, 0600);
    ::close(made);
  }
  m_settings->sync();
  if (QFile::exists(m_settings->fileName()))
    QFile::setPermissions(m_settings->fileName(), QFile::ReadOwner | QFile::WriteOwner);
}

void FileSettingsStore::reload() {
  // QSettings reads the file again before it writes, when it changed.
  m_settings->sync();
}

}  // namespace halvio::app
