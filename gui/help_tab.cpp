/*
 * Works out where the help pages come from and shows them in the Help tab. The free functions turn
 * the environment, the settings file and the folder layout into one HelpAddresses value, which
 * HelpTab keeps. DisplayWebPage stores the wanted URL, and DisplayTab sends the browser there. The
 * browser's signals come back through two handlers: the one before a navigation records the
 * request, and the one after it compares that record with the help and news addresses and loads
 * the local readme if such a page failed.
 */
#include "gui/help_tab.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QLabel>
#include <QSettings>
#include <QUrl>
#include <cstdlib>

#include "gui/help_browser.h"
#include "harvest/trim_url_query.h"
#include "platform/error_sink.h"

namespace velonix {

namespace {

// Converts design units to whole pixels at 15 to one, dropping remainders: Twips(60, 1650, 7095,
// 405) is 473 x 27 pixels at (4, 110).
QRect Twips(int left, int top, int width, int height) {
  return QRect(left / 15, top / 15, width / 15, height / 15);
}

bool IsHttpFolderUrl(const std::string& url) {
  static const std::string scheme = "http://";
  if (url.size() <= scheme.size() + 1 || url.compare(0, scheme.size(), scheme) != 0 || url.back() != '/') {
    return false;
  }
  // Read as unsigned, so bytes of non-ASCII text count as 0x80 and up and are refused. A "?" or
  // "#" would take the page name appended later out of the path.
  for (unsigned char c : url) {
    if (c <= ' ' || c >= 0x7f || c == '?' || c == '#') return false;
  }
  return url[scheme.size()] != '/';
}

}  // namespace

std::string DefaultHelpBaseUrl() {
  const char* env = std::getenv("VELONIX_HELP_BASE_URL");
  if (env && IsHttpFolderUrl(env)) return env;
  return std::string();
}

std::string ConfiguredHelpBaseUrl(const QString& settings_file, std::string* problem) {
  if (std::string env = DefaultHelpBaseUrl(); !env.empty()) return env;
  if (settings_file.isEmpty()) return std::string();
  const QSettings settings(settings_file, QSettings::IniFormat);
  const QVariant value = settings.value(QStringLiteral("Help/BaseUrl"));
  const std::string stored = value.toString().trimmed().toStdString();
  if (IsHttpFolderUrl(stored)) return stored;
  // An absent or blank key is no problem, so *problem then keeps what the caller had in it.
  if (problem != nullptr && value.isValid() && !stored.empty())
    *problem = "[Help] BaseUrl in " + settings_file.toStdString() + " is \"" + stored.substr(0, 60) +
               "\", not an http address of a folder (ending in /), so Help shows the pages installed with "
               "Velonix. Write an address such as http://example.com/velonix/ or remove the line.";
  return std::string();
}

std::string HelpPagesFolder(const std::string& program_folder) {
  const QDir beside(QString::fromStdString(program_folder));
  const QString installed = beside.absoluteFilePath(QStringLiteral("../share/velonix"));
  // The program's own folder is tried first. cleanPath folds the "..", so /usr/bin gives
  // /usr/share/velonix.
  for (const QString& folder : {beside.absolutePath(), QDir::cleanPath(installed)}) {
    if (QFileInfo(QDir(folder).filePath(QStringLiteral("readme.htm"))).isFile()) {
      return folder.endsWith(QLatin1Char('/')) ? folder.toStdString() : folder.toStdString() + "/";
    }
  }
  std::string folder = program_folder;
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

std::string ProgramFolderPath() {
  std::string folder = QCoreApplication::applicationDirPath().toStdString();
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

HelpAddresses MakeHelpAddresses(const std::string& help_base_url, const std::string& program_folder) {
  HelpAddresses a;
  a.ProgramFolder = program_folder;
  if (a.ProgramFolder.empty() || a.ProgramFolder.back() != '/') a.ProgramFolder += '/';
  // Through QUrl so that a "#" or "?" in a folder name stays part of the path.
  const auto local = [&a](const char* name) {
    return QUrl::fromLocalFile(QString::fromStdString(a.ProgramFolder + name)).toString().toStdString();
  };
  a.HelpBaseUrl = help_base_url.empty() ? local("") : help_base_url;
  a.RemoteHelpUrl = help_base_url.empty() ? local("help.htm") : a.HelpBaseUrl + "help.htm";
  a.RemoteNewsUrl = help_base_url.empty() ? local("news.htm") : a.HelpBaseUrl + "news.htm";
  a.LocalReadmeUrl = local("readme.htm");
  return a;
}

HelpTab::HelpTab(InternetApi* internet, HelpAddresses addresses, QWidget* parent)
    : DesignedPage(parent), addresses_(std::move(addresses)) {
  setObjectName(QStringLiteral("HelpTab"));
  HelpPageUrl = addresses_.RemoteHelpUrl;

  PleaseWait = new QLabel(QStringLiteral("Page download, please wait ..."), this);
  PleaseWait->setObjectName(QStringLiteral("PleaseWait"));
  PleaseWait->setGeometry(Twips(60, 1650, 7095, 405));
  PleaseWait->setAlignment(Qt::AlignCenter);
  QFont font(QStringLiteral("Bookman Old Style"), 12);
  font.setItalic(true);
  font.setStyleHint(QFont::Serif);
  PleaseWait->setFont(font);

  IEWebBrowser = new HelpBrowser(internet, this);
  IEWebBrowser->setGeometry(Twips(60, 390, 7095, 3105));
  IEWebBrowser->raise();
  // An explicitly hidden child stays hidden when its parent is shown, so the label beneath can be
  // seen until IEWebBrowser_NavigateComplete2 reveals the browser.
  IEWebBrowser->hide();

  connect(IEWebBrowser, &HelpBrowser::BeforeNavigate2, this,
          [this](const QString& url) { IEWebBrowser_BeforeNavigate2(url.toStdString()); });
  connect(IEWebBrowser, &HelpBrowser::NavigateComplete2, this, [this] { IEWebBrowser_NavigateComplete2(); });
  SetDesignedControls({PleaseWait, IEWebBrowser});
}

void HelpTab::Report(const char* label) {
  if (errors_) errors_->ShowError(ErrorMessage(CurrentErrorDescription(), label));
}

void HelpTab::DisplayWebPage(const std::string& url) {
  try {
    // Stored before the hooks run, so the address is kept for a later DisplayTab even if one of
    // them throws. SelectHelpTab must precede DisplayTab, which returns early unless tab 0 is
    // selected.
    HelpPageUrl = url;
    if (hooks_.DisplayVelonix) hooks_.DisplayVelonix();
    if (hooks_.SelectHelpTab) hooks_.SelectHelpTab();
    DisplayTab();
  } catch (...) {
    Report("display web page");
  }
}

void HelpTab::DisplayTab() {
  try {
    if (hooks_.SelectedTab && hooks_.SelectedTab() != 0) return;
    if (HelpPageUrl.empty()) HelpPageUrl = addresses_.HelpBaseUrl;
    IEWebBrowser->Silent = true;
    IEWebBrowser->Offline = false;
    IEWebBrowser->AddressBar = false;
    IEWebBrowser->MenuBar = false;
    IEWebBrowser->StatusBar = false;
    IEWebBrowser->TheaterMode = false;
    IEWebBrowser->RegisterAsBrowser = false;
    IEWebBrowser->RegisterAsDropTarget = false;
    IEWebBrowser->Navigate(HelpPageUrl);
  } catch (...) {
    Report("display tab");
  }
}

void HelpTab::IEWebBrowser_BeforeNavigate2(const std::string& url) {
  try {
    // The cancel marker is not recorded, so LastHelpRequest still names the page that was asked
    // for when its failure is examined.
    if (url != HelpBrowser::kNavigationCanceled) LastHelpRequest = TrimUrlQuery(url);
  } catch (...) {
    Report("browser before navigate");
  }
}

void HelpTab::IEWebBrowser_NavigateComplete2() {
  try {
    const std::string name = IEWebBrowser->LocationName();
    const std::string location = IEWebBrowser->LocationURL();
    // A local help or news page that is not there counts as a failed one too.
    const bool failed = name.find("404 Not Found") != std::string::npos ||
                        location.find("about:NavigationCanceled") != std::string::npos ||
                        name.find("about:NavigationCanceled") != std::string::npos ||
                        (location.rfind("file:", 0) == 0 && name == HelpBrowser::kCannotFindFile);
    // Both sides pass through TrimUrlQuery, so they compare in the same form. A failure of some
    // other page is left as the browser shows it.
    if (failed && (TrimUrlQuery(addresses_.RemoteHelpUrl) == LastHelpRequest ||
                   TrimUrlQuery(addresses_.RemoteNewsUrl) == LastHelpRequest)) {
      // Cleared before Navigate, so a request recorded during that call is not wiped. The readme
      // matches neither address, so its own failure does not start the fallback again.
      LastHelpRequest.clear();
      IEWebBrowser->Navigate(addresses_.LocalReadmeUrl);
    }
    // Reached after a failure too, so the browser appears whatever the first result was.
    if (!IEWebBrowser->Visible()) {
      IEWebBrowser->setVisible(true);
      IEWebBrowser->raise();
    }
  } catch (...) {
    Report("browser after navigate");
  }
}

}  // namespace velonix
