/*
 * Keeps the program's settings in an INI file through QSettings, and moves them between that file
 * and the Setting tab. The constructor looks for a damaged file before anything can be written,
 * then the read methods fall back to built-in values and note in plain words what was wrong. Those
 * notes collect in problems_ and load_problems_, and ProblemsBox joins them into one text, so it
 * belongs after the reads. Both save methods judge success by reading the file again from disk,
 * not by what QSettings reports.
 */
#include "gui/settings_store.h"

#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <iostream>
#include <map>
#include <vector>

#include "gui/setting_tab.h"
#include "settings/registry_procedures.h"
#include "settings/setting_keys.h"
#include "settings/store_settings.h"

namespace velonix {

namespace {

const QString kFirstRunKey = QStringLiteral("Run/FirstRunDone");

// Gives "section/key", the form in which QSettings names an entry of an INI section. The length is
// passed along because a string_view need not end in a zero byte.
QString StorePath(std::string_view key) {
  return QString::fromLatin1(kStoreSection.data(), static_cast<int>(kStoreSection.size())) + '/' +
         QString::fromLatin1(key.data(), static_cast<int>(key.size()));
}

QString SettingPath(std::string_view key) {
  return QString::fromLatin1(kSettingSection.data(), static_cast<int>(kSettingSection.size())) + '/' +
         QString::fromLatin1(key.data(), static_cast<int>(key.size()));
}

// QSettings turns "a, b" into a list and may hand back other types for
// "@Variant(...)" texts; the loader wants the text as the file shows it.
QString AsText(const QVariant& value) {
  // The separator is fixed, so an unquoted "htm,html" in the file comes back as "htm, html".
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QStringLiteral(", "));
  return value.toString();
}

// Long or odd stored texts are cut for the message box.
std::string Shown(const std::string& text) {
  // A text of 41 characters or more is shown as its first 40 followed by three dots.
  constexpr std::size_t kMax = 40;
  return text.size() <= kMax ? text : text.substr(0, kMax) + "...";
}

// The loader's message for the problems of the eight settings.
std::string LoaderMessage(const std::vector<std::string>& problems) {
  std::string joined;
  for (const std::string& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
  return ErrorMessage(joined, "load registry default");
}

// The plain "key=value" lines of the file's [Setting] section. Enough for
// the digits Ok writes, which QSettings stores verbatim.
std::map<QString, QString> ReadSettingSection(const QString& file_name,
                                              std::string_view section_name = kSettingSection) {
  std::map<QString, QString> values;
  QFile file(file_name);
  // An empty map makes the save methods miss their keys, so a file that cannot be opened counts as
  // a failed write.
  if (!file.open(QIODevice::ReadOnly)) return values;
  bool in_section = false;
  const QString section = QStringLiteral("[") +
                          QString::fromLatin1(section_name.data(), static_cast<int>(section_name.size())) +
                          ']';
  for (const QByteArray& raw : file.readAll().split('\n')) {
    // Trimming also takes off the carriage return of files with Windows line ends, which would
    // otherwise spoil the comparisons.
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith('[')) {
      // Each header line decides anew, so a key of the same name in another section is not picked
      // up.
      in_section = line == section;
    } else if (in_section) {
      const auto eq = line.indexOf('=');
      // Splits at the first equals sign, so a value may contain more of them. A line without a key
      // is skipped, and of two lines with the same key the later one counts.
      if (eq > 0) values[line.left(eq).trimmed()] = line.mid(eq + 1).trimmed();
    }
  }
  return values;
}

}  // namespace

SettingsStore::SettingsStore(const QString& file_name)
    : settings_(std::make_unique<QSettings>(file_name, QSettings::IniFormat)) {
  SetAsideIfDamaged();
}

SettingsStore::~SettingsStore() = default;

QString SettingsStore::DefaultFileName() {
  // This temporary object is made only to ask Qt where the user's INI file for these names lies;
  // nothing is read from it or written to it.
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Velonix"),
                   QStringLiteral("Velonix"))
      .fileName();
}

QString SettingsStore::FileName() const { return settings_->fileName(); }

void SettingsStore::SetAsideIfDamaged() {
  // QSettings reads the file when it is constructed, so a fault in it already shows in the status
  // here.
  const QSettings::Status status = settings_->status();
  if (status == QSettings::NoError) return;
  const QString file = settings_->fileName();
  // A file that cannot be read cannot be copied either, so this case only leaves a note.
  if (status == QSettings::AccessError) {
    problems_.push_back("The settings file " + file.toStdString() +
                        " cannot be read, so the built-in settings are used. Check that the file is yours "
                        "and readable.");
    return;
  }
  // QSettings rewrites the whole file at the next write and drops what it
  // could not read: a copy keeps it.
  QString bad = file + QStringLiteral(".bad");
  // Tries "x.ini.bad", then "x.ini.1.bad" and so on up to "x.ini.99.bad". The last name is not
  // tested, but QFile::copy refuses to overwrite: if it is taken as well, the copy fails and the
  // message says that none was kept.
  for (int n = 1; n < 100 && QFile::exists(bad); ++n) bad = file + QStringLiteral(".%1.bad").arg(n);
  set_aside_ = QFile::copy(file, bad);
  problems_.push_back(
      "The settings file " + file.toStdString() + " is damaged; " +
      (set_aside_ ? "a copy was kept as " + bad.toStdString() : std::string("no copy could be kept")) +
      ", and the settings that could be read are used. Ok on the Setting tab writes the file "
      "anew.");
}

// Tells whether this is the first run and leaves the mark for the next one. If the mark cannot be
// written the answer is still true, and the next start will count as a first run again.
bool SettingsStore::RecordRun() {
  const bool first = settings_->value(kFirstRunKey).toString() != QStringLiteral("1");
  if (first) {
    settings_->setValue(kFirstRunKey, QStringLiteral("1"));
    // Writes at once instead of at some later time, so that the status below tells about this
    // write.
    settings_->sync();
    if (settings_->status() == QSettings::AccessError) {
      std::cerr << "velonix: cannot write the settings file " << FileName().toStdString() << "\n";
    }
  }
  return first;
}

// The default is used only if there is no usable entry; whether the text makes sense is for the
// caller to check.
std::string SettingsStore::ReadSetting(const std::string& key, const std::string& default_text) {
  const QVariant value = settings_->value(SettingPath(key));
  if (!value.isValid()) return default_text;
  return AsText(value).toStdString();
}

std::string SettingsStore::ReadFileTypes(const FileTypesKey& key) {
  const std::string name(key.key);
  const std::string builtin(key.default_text);
  const QString path = SettingPath(key.key);
  // A missing entry is normal and leaves no note. Only an entry that is there but cannot be used
  // is reported.
  if (!settings_->contains(path)) return builtin;
  const QVariant value = settings_->value(path);
  const std::string text = value.isValid() ? AsText(value).toStdString() : std::string();
  std::string problem = value.isValid() ? FileTypesProblem(text) : "it cannot be read";
  if (problem.empty()) return text;
  problems_.push_back("The setting " + name + " in " + FileName().toStdString() + " is \"" + Shown(text) +
                      "\": " + problem + "; the built-in list " + builtin +
                      " is used. Write the endings separated by commas, such as htm,html,png.");
  return builtin;
}

// Each setting is handled by itself, so one bad entry neither stops the others nor changes its own
// control. Meant to run between the tab's BeginStartUp and EndStartUp; otherwise the loaded values
// would count as changes by the user.
void SettingsStore::LoadRegistryDefault(SettingTab& tab, ErrorSink* errors) {
  std::vector<std::string> found;
  for (const SettingKey& key : kSettingKeys) {
    const std::string name(key.key);
    try {
      const QString path = SettingPath(key.key);
      // contains tells an unreadable entry from a missing one; ReadSetting alone would quietly
      // return the default for both.
      if (settings_->contains(path) && !settings_->value(path).isValid()) {
        // An "@Variant(...)" of a type Qt does not know.
        found.push_back("Setting " + name + " holds a value that cannot be read");
        continue;
      }
      const std::string text = ReadSetting(name, std::string(key.default_text));
      const std::optional<int> value = ControlValueFromStored(key, text);
      if (!value) {
        // The control keeps the value it has; the others load all the same.
        found.push_back("Setting " + name + " is \"" + Shown(text) + "\", not a number");
        continue;
      }
      // Said when the control cannot hold it: the file then means something
      // the program does not do.
      const std::optional<double> number = ParseDecimal(text);
      // Brings the stored number to the control's units before the limits are tested. For
      // MaxByteFileSlide the slider counts in fifths: a stored 300 becomes 1500, above the
      // slider's 1000. The number is used without a test, so ParseDecimal has to accept whatever
      // ControlValueFromStored accepted.
      const double wanted =
          RoundHalfEven(*number * (key.control == SettingControl::MaxByteFileSlide ? 5 : 1));
      // Turns a control value back into the file's units, so the message speaks in the numbers the
      // user wrote.
      const auto bound = [&](int control) { return StoredTextFromControl(key, control); };
      if (wanted > key.maximum) {
        found.push_back("Setting " + name + " is " + Shown(text) + ", more than " + bound(key.maximum) +
                        ": " + bound(*value) + " is used");
      } else if (wanted < key.minimum) {
        found.push_back("Setting " + name + " is " + Shown(text) + ", less than " + bound(key.minimum) +
                        ": " + bound(*value) + " is used");
      }
      // Runs the control's handler if the value differs, which also passes it on to the shared
      // settings.
      tab.SetControlValue(key.control, *value);
    } catch (...) {
      found.push_back(CurrentErrorDescription());
    }
  }
  // Kept even when a sink shows them right away, because ProblemsBox builds its text from this
  // list later.
  load_problems_.insert(load_problems_.end(), found.begin(), found.end());
  if (errors != nullptr && !found.empty()) errors->ShowError(LoaderMessage(found));
}

// Puts the loader's message first, then the notes of the other reads, then the caller's lines. The
// text is empty when there is nothing to tell, and the lists are not cleared, so a second call
// repeats them.
std::string SettingsStore::ProblemsBox(const std::vector<std::string>& more) const {
  std::string text;
  if (!load_problems_.empty()) text = LoaderMessage(load_problems_);
  const auto add = [&text](const std::string& line) {
    if (!text.empty()) text += '\n';
    text += line;
  };
  for (const std::string& problem : problems_) add(problem);
  for (const std::string& problem : more) add(problem);
  if (!load_problems_.empty())
    add("The settings are in " + FileName().toStdString() +
        "; Ok on the Setting tab stores the values now shown there.");
  return text;
}

// Opens the named file by itself and does not use the store's own settings. No value is returned
// both for a missing entry and for one that is neither yes nor no; only the second fills in
// problem, which is otherwise left as it was.
std::optional<bool> SettingsStore::ReadInterceptHttps(const QString& file, std::string* problem) {
  const QVariant setting =
      QSettings(file, QSettings::IniFormat).value(QStringLiteral("Proxy/InterceptHttps"));
  if (!setting.isValid()) return std::nullopt;
  // Spaces and letter case do not matter, so " ON " counts as true.
  const QString text = AsText(setting).trimmed().toLower();
  for (const char* yes : {"true", "on", "yes", "1"})
    if (text == QLatin1String(yes)) return true;
  for (const char* no : {"false", "off", "no", "0"})
    if (text == QLatin1String(no)) return false;
  if (problem != nullptr)
    *problem = "[Proxy] InterceptHttps in " + file.toStdString() + " is \"" +
               Shown(AsText(setting).toStdString()) +
               "\", neither true nor false, so it is left out: https pages are served from the cache only "
               "for the browser --launch-browser starts. Write InterceptHttps=true or InterceptHttps=false.";
  return std::nullopt;
}

bool SettingsStore::SaveSettings(const SettingTab& tab) {
  std::vector<std::pair<QString, QString>> written;
  for (const SettingKey& key : kSettingKeys) {
    const QString text = QString::fromStdString(StoredTextFromControl(key, tab.ControlValue(key.control)));
    // Stored as text, so that the line in the file can be compared with it letter by letter below.
    settings_->setValue(SettingPath(key.key), text);
    written.emplace_back(SettingPath(key.key), text);
  }
  settings_->sync();
  // QSettings keeps only its first error (a file damaged at start hides later
  // write errors), and readers in this process share its cache: what counts
  // is what the file on disk now says.
  const std::map<QString, QString> on_disk = ReadSettingSection(settings_->fileName());
  for (const auto& [path, text] : written) {
    // The map holds bare keys, so the section is cut off: "Setting/Name" becomes "Name".
    const auto found = on_disk.find(path.section('/', 1));
    if (found == on_disk.end() || found->second != text) {
      std::cerr << "velonix: cannot write the settings file " << FileName().toStdString() << "\n";
      return false;
    }
  }
  return true;
}

StoreControls SettingsStore::ReadStoreControls() {
  StoreControls controls;
  const std::string file = FileName().toStdString();
  const auto text_of = [this](const QString& path) {
    const QVariant value = settings_->value(path);
    return value.isValid() ? AsText(value).toStdString() : std::string();
  };
  // A missing entry leaves the member as StoreControls sets it up and adds no note.
  if (const QString path = StorePath(kStoreLimitKey); settings_->contains(path)) {
    const StoreLimitReading reading = ReadStoreLimit(text_of(path));
    // Taken over even when there is a problem to report, so the reader's result decides which
    // limit applies then.
    controls.limit_mib = reading.mib;
    if (!reading.problem.empty())
      problems_.push_back("The setting [Store] LimitMiB in " + file + " " + reading.problem +
                          ". Write a whole number of MiB, such as LimitMiB=1024.");
  }
  if (const QString path = StorePath(kExcludedHostsKey); settings_->contains(path)) {
    HostListReading reading = ParseHostList(text_of(path));
    // The hosts that could be read are kept even if others in the list were faulty. They are moved
    // out, but the problem text stays in place for the test below.
    controls.excluded_hosts = std::move(reading.hosts);
    if (!reading.problem.empty())
      problems_.push_back("The setting [Store] ExcludedHosts in " + file + ": " + reading.problem +
                          "; the other hosts listed are kept out.");
  }
  return controls;
}

bool SettingsStore::SaveStoreControls(const StoreControls& controls) {
  const QString limit = QString::number(controls.limit_mib);
  settings_->setValue(StorePath(kStoreLimitKey), limit);
  settings_->setValue(StorePath(kExcludedHostsKey),
                      QString::fromStdString(HostListText(controls.excluded_hosts)));
  settings_->sync();
  // As for Ok's write: what counts is what the file on disk now says.
  const std::map<QString, QString> on_disk = ReadSettingSection(settings_->fileName(), kStoreSection);
  const auto found =
      on_disk.find(QString::fromLatin1(kStoreLimitKey.data(), static_cast<int>(kStoreLimitKey.size())));
  // The limit is compared as text, but for the hosts only the key has to be there: QSettings puts
  // quotes around a text with commas, so the raw line would differ from what was set.
  if (found == on_disk.end() || found->second != limit ||
      on_disk.count(
          QString::fromLatin1(kExcludedHostsKey.data(), static_cast<int>(kExcludedHostsKey.size()))) == 0) {
    std::cerr << "velonix: cannot write the settings file " << FileName().toStdString() << "\n";
    return false;
  }
  return true;
}

}  // namespace velonix
