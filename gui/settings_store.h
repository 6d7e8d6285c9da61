// SettingsStore: the per-user settings store, QSettings in INI form at
// $XDG_CONFIG_HOME/Velonix/Velonix.ini: the eight settings in [Setting], the
// store's limit and hosts kept out in [Store], and the first-run record
// ([Run] FirstRunDone=1).
//
// Read once at start-up (LoadRegistryDefault) and written only by Ok
// (SaveSettings). A file that QSettings cannot read is copied aside
// (Velonix.ini.bad) before it is ever rewritten; the program goes on with what
// could be read. Whatever the store finds wrong in the file (a damaged file, a
// value that is no number or out of its range, a damaged file-type list) is
// kept in Problems(), one plain sentence each, for the one box start-up shows
// (ProblemsBox). Main thread only.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_sink.h"
#include "settings/setting_keys.h"
#include "settings/store_settings.h"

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
  // controls, in the table's order. A stored text that is not a number leaves
  // its control as it is; a value out of its control's range is clamped; each
  // is a problem, and the rest load all the same. With errors, the problems of
  // the eight are shown at once in one box, "Error '...; ...' in load registry
  // default function"; without, they wait for ProblemsBox. Saves nothing.
  void LoadRegistryDefault(SettingTab& tab, ErrorSink* errors);

  // Everything found wrong in the file so far, in the order found.
  [[nodiscard]] const std::vector<std::string>& Problems() const { return problems_; }
  // The one box for all of them and for `more` (found elsewhere): the
  // problems of the eight settings in the loader's message, then the others,
  // one a line. Empty when there is nothing to say.
  [[nodiscard]] std::string ProblemsBox(const std::vector<std::string>& more = {}) const;

  // [Proxy] InterceptHttps of `file`: true, false, or unset. A value that is
  // neither (InterceptHttps=perhaps) counts as unset, and *problem says so.
  static std::optional<bool> ReadInterceptHttps(const QString& file, std::string* problem);

  // Ok's write: the eight settings in their stored forms and order. False when
  // the file could not be written.
  bool SaveSettings(const SettingTab& tab);

  // The stored text of a [Setting] key, or `default_text` when missing.
  std::string ReadSetting(const std::string& key, const std::string& default_text);

  // Start-up step 11: the stored list of file types for key (TextFileTypes,
  // CacheableFileTypes), or its built-in list when missing. A stored list that
  // is empty or damaged is a problem, and the built-in list is used.
  std::string ReadFileTypes(const FileTypesKey& key);

  // Start-up: the store's limit and the hosts kept out ([Store] LimitMiB and
  // ExcludedHosts), or their defaults. A limit that is no whole number gives
  // the default, one out of range is brought into it, and a host list's
  // entries that are no host names are left out; each is a problem.
  StoreControls ReadStoreControls();
  // The "More..." dialog's write. False when the file could not be written.
  bool SaveStoreControls(const StoreControls& controls);

 private:
  void SetAsideIfDamaged();

  std::unique_ptr<QSettings> settings_;
  bool set_aside_ = false;
  std::vector<std::string> problems_;
  std::vector<std::string> load_problems_;  // the eight's, for the loader's message
};

}  // namespace velonix
