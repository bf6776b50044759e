#pragma once

#include <map>
#include <optional>
#include <string>

namespace halvio::app {

// The user's settings (the phone's user-defaults store), by key
// ("username_preference", "cachesize_preference", ...). Values are kept as
// text; the typed reads convert. Never holds a password: that goes to the
// SecretStore. GUI thread only.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual std::optional<std::string> value(const std::string& key) const = 0;
  virtual void setValue(const std::string& key, const std::string& value) = 0;
  virtual void remove(const std::string& key) = 0;
  // Writes what changed to lasting storage.
  virtual void sync() = 0;
  // Reads the lasting storage again: what another program (or a hand edit)
  // changed there since it was read shows in value() from then on.
  virtual void reload() {}

  bool contains(const std::string& key) const { return value(key).has_value(); }
  // "true"/"1" (any case) is true; anything else, and absent, false.
  bool boolValue(const std::string& key) const;
  // The number, or 0 when absent or not a whole number.
  long long intValue(const std::string& key) const;
  void setBool(const std::string& key, bool value) { setValue(key, value ? "true" : "false"); }
  void setInt(const std::string& key, long long value) { setValue(key, std::to_string(value)); }
};

// Settings in memory, for tests.
class MemorySettingsStore : public SettingsStore {
 public:
  std::optional<std::string> value(const std::string& key) const override;
  void setValue(const std::string& key, const std::string& value) override { m_values[key] = value; }
  void remove(const std::string& key) override { m_values.erase(key); }
  void sync() override { ++m_syncs; }
  int syncs() const { return m_syncs; }

 private:
  std::map<std::string, std::string> m_values;
  int m_syncs = 0;
};

}  // namespace halvio::app
