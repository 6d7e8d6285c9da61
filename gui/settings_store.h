// SettingsStore: the per-user settings store, QSettings in INI form at
// $XDG_CONFIG_HOME/Velonix/Velonix.ini: the eight settings in [Setting] and
// the first-run record ([Run] FirstRunDone=1).
//
// Read once at start-up (LoadRegistryDefault) and written only by Ok
// (SaveSettings). A file that QSettings cannot read is reported on standard
// error and copied aside (Velonix.ini.bad) before it is ever rewritten; the
// program goes on with what could be read. Main thread only.
#pragma once

#include <QString>
#include <memory>
#include <string>

#include "platform/error_sink.h"
#include "settings/setting_keys.h"

class QSettings;

namespace velonix {

class SettingTab;

class SettingsStore {
 public:
  // The user's store; tests pass a file of their own.
  explicit SettingsStore(const QString& file_name = DefaultFileName());
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  // $XDG_CONFIG_HOME/Velonix/Velonix.ini (QSettings' user-scope INI path).
  static QString DefaultFileName();
  [[nodiscard]] QString FileName() const;

  // True exactly when no earlier run is recorded for this user; records this
  // run (start-up step 1).
  bool RecordRun();

  // Start-up step 9: the eight settings (or their defaults) into the tab's
  // controls, in the table's order. A stored text that is not a number stops
  // the loading with "Error '...' in load registry default function"; the
  // later controls keep their values. Values out of a control's range are
  // clamped. Saves nothing.
  void LoadRegistryDefault(SettingTab& tab, ErrorSink* errors);

  // Ok's write: the eight settings in their stored forms and order. False when
  // the file could not be written.
  bool SaveSettings(const SettingTab& tab);

  // The stored text of a [Setting] key, or `default_text` when missing.
  std::string ReadSetting(const std::string& key, const std::string& default_text);

  // Start-up step 11: the stored list of file types for key (TextFileTypes,
  // CacheableFileTypes), or its built-in list when missing. A stored list that
  // is empty or damaged is said on standard error and the built-in list used.
  std::string ReadFileTypes(const FileTypesKey& key);

 private:
  void SetAsideIfDamaged();

  std::unique_ptr<QSettings> settings_;
  bool set_aside_ = false;
};

}  // namespace velonix
