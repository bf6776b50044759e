#pragma once

#include <memory>
#include <string>

#include "app/services/settings_store.h"

class QSettings;

namespace halvio::app {

// The settings on Linux: a QSettings INI file, by default
// $XDG_CONFIG_HOME/halvio/halvio.conf (under $HALVIO_HOME/config when that is
// set), created 0600 whatever the umask (in a folder made 0700). A value is
// read as text (a list's items joined by ','), as halvio-core reads the same
// file (halvio::iniGeneralValue).
class FileSettingsStore : public SettingsStore {
 public:
  explicit FileSettingsStore(const std::string& path = defaultPath());
  ~FileSettingsStore() override;

  static std::string defaultPath();
  std::string path() const;

  std::optional<std::string> value(const std::string& key) const override;
  void setValue(const std::string& key, const std::string& value) override;
  void remove(const std::string& key) override;
  void sync() override;
  void reload() override;

 private:
  std::unique_ptr<QSettings> m_settings;
};

}  // namespace halvio::app
