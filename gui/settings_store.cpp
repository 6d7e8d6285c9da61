#include "gui/settings_store.h"

#include <QFile>
#include <QSettings>
#include <QStringList>
#include <QVariant>
#include <iostream>
#include <map>
#include <vector>

#include "gui/setting_tab.h"
#include "settings/setting_keys.h"

namespace velonix {

namespace {

const QString kFirstRunKey = QStringLiteral("Run/FirstRunDone");

QString SettingPath(std::string_view key) {
  return QString::fromLatin1(kSettingSection.data(), static_cast<int>(kSettingSection.size())) + '/' +
         QString::fromLatin1(key.data(), static_cast<int>(key.size()));
}

// QSettings turns "a, b" into a list and may hand back other types for
// "@Variant(...)" texts; the loader wants the text as the file shows it.
QString AsText(const QVariant& value) {
  if (value.typeId() == QMetaType::QStringList) return value.toStringList().join(QStringLiteral(", "));
  return value.toString();
}

// Long or odd stored texts are cut for the message box.
std::string Shown(const std::string& text) {
  constexpr std::size_t kMax = 40;
  return text.size() <= kMax ? text : text.substr(0, kMax) + "...";
}

// The plain "key=value" lines of the file's [Setting] section. Enough for
// the digits Ok writes, which QSettings stores verbatim.
std::map<QString, QString> ReadSettingSection(const QString& file_name) {
  std::map<QString, QString> values;
  QFile file(file_name);
  if (!file.open(QIODevice::ReadOnly)) return values;
  bool in_section = false;
  const QString section =
      QStringLiteral("[") +
      QString::fromLatin1(kSettingSection.data(), static_cast<int>(kSettingSection.size())) + ']';
  for (const QByteArray& raw : file.readAll().split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.startsWith('[')) {
      in_section = line == section;
    } else if (in_section) {
      const auto eq = line.indexOf('=');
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
  return QSettings(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("Velonix"),
                   QStringLiteral("Velonix"))
      .fileName();
}

QString SettingsStore::FileName() const { return settings_->fileName(); }

void SettingsStore::SetAsideIfDamaged() {
  const QSettings::Status status = settings_->status();
  if (status == QSettings::NoError) return;
  const QString file = settings_->fileName();
  if (status == QSettings::AccessError) {
    std::cerr << "velonix: cannot read the settings file " << file.toStdString()
              << "; the built-in settings are used\n";
    return;
  }
  // QSettings rewrites the whole file at the next write and drops what it
  // could not read: a copy keeps it.
  QString bad = file + QStringLiteral(".bad");
  for (int n = 1; n < 100 && QFile::exists(bad); ++n) bad = file + QStringLiteral(".%1.bad").arg(n);
  set_aside_ = QFile::copy(file, bad);
  std::cerr << "velonix: the settings file " << file.toStdString() << " is damaged; "
            << (set_aside_ ? "a copy was kept as " + bad.toStdString() : std::string("no copy could be kept"))
            << " and the settings that could be read are used\n";
}

bool SettingsStore::RecordRun() {
  const bool first = settings_->value(kFirstRunKey).toString() != QStringLiteral("1");
  if (first) {
    settings_->setValue(kFirstRunKey, QStringLiteral("1"));
    settings_->sync();
    if (settings_->status() == QSettings::AccessError) {
      std::cerr << "velonix: cannot write the settings file " << FileName().toStdString() << "\n";
    }
  }
  return first;
}

std::string SettingsStore::ReadSetting(const std::string& key, const std::string& default_text) {
  const QVariant value = settings_->value(SettingPath(key));
  if (!value.isValid()) return default_text;
  return AsText(value).toStdString();
}

std::string SettingsStore::ReadFileTypes(const FileTypesKey& key) {
  const std::string name(key.key);
  const std::string builtin(key.default_text);
  const QString path = SettingPath(key.key);
  if (!settings_->contains(path)) return builtin;
  const QVariant value = settings_->value(path);
  const std::string text = value.isValid() ? AsText(value).toStdString() : std::string();
  std::string problem = value.isValid() ? FileTypesProblem(text) : "it cannot be read";
  if (problem.empty()) return text;
  std::cerr << "velonix: the setting " << name << " in " << FileName().toStdString() << " is \""
            << Shown(text) << "\": " << problem << "; the built-in list " << builtin << " is used\n";
  return builtin;
}

void SettingsStore::LoadRegistryDefault(SettingTab& tab, ErrorSink* errors) {
  try {
    for (const SettingKey& key : kSettingKeys) {
      const QString path = SettingPath(key.key);
      if (settings_->contains(path) && !settings_->value(path).isValid()) {
        // An "@Variant(...)" of a type Qt does not know.
        throw std::runtime_error("Setting " + std::string(key.key) + " holds a value that cannot be read");
      }
      const std::string text = ReadSetting(std::string(key.key), std::string(key.default_text));
      const std::optional<int> value = ControlValueFromStored(key, text);
      if (!value) {
        // The settings after this one keep the values they have.
        throw std::runtime_error("Setting " + std::string(key.key) + " is \"" + Shown(text) +
                                 "\", not a number");
      }
      tab.SetControlValue(key.control, *value);
    }
  } catch (...) {
    if (errors != nullptr)
      errors->ShowError(ErrorMessage(CurrentErrorDescription(), "load registry default"));
  }
}

bool SettingsStore::SaveSettings(const SettingTab& tab) {
  std::vector<std::pair<QString, QString>> written;
  for (const SettingKey& key : kSettingKeys) {
    const QString text = QString::fromStdString(StoredTextFromControl(key, tab.ControlValue(key.control)));
    settings_->setValue(SettingPath(key.key), text);
    written.emplace_back(SettingPath(key.key), text);
  }
  settings_->sync();
  // QSettings keeps only its first error (a file damaged at start hides later
  // write errors), and readers in this process share its cache: what counts
  // is what the file on disk now says.
  const std::map<QString, QString> on_disk = ReadSettingSection(settings_->fileName());
  for (const auto& [path, text] : written) {
    const auto found = on_disk.find(path.section('/', 1));
    if (found == on_disk.end() || found->second != text) {
      std::cerr << "velonix: cannot write the settings file " << FileName().toStdString() << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace velonix
