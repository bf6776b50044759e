#include "app/services/file_settings_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <cstdlib>

#include "platform/settings_file.h"

namespace halvio::app {

std::string FileSettingsStore::defaultPath() { return halvio::settingsFilePath(); }

FileSettingsStore::FileSettingsStore(const std::string& path) {
  const QString file = QString::fromStdString(path);
  const QString folder = QFileInfo(file).absolutePath();
  if (!QDir().exists(folder)) {
    QDir().mkpath(folder);
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  m_settings = std::make_unique<QSettings>(file, QSettings::IniFormat);
}

FileSettingsStore::~FileSettingsStore() { sync(); }

std::string FileSettingsStore::path() const { return m_settings->fileName().toStdString(); }

std::optional<std::string> FileSettingsStore::value(const std::string& key) const {
  const QString k = QString::fromStdString(key);
  if (!m_settings->contains(k)) return std::nullopt;
  return m_settings->value(k).toString().toStdString();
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
