#include "app/services/file_settings_store.h"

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
  m_settings->sync();
  if (QFile::exists(m_settings->fileName()))
    QFile::setPermissions(m_settings->fileName(), QFile::ReadOwner | QFile::WriteOwner);
}

}  // namespace halvio::app
