// HelpTab: the Help tab's page (tab 0) with its browser and the help addresses.
//
// Holds the PleaseWait label and, in front of it, the browser IEWebBrowser
// (invisible until its first completed navigation), and the help logic:
// DisplayWebPage, DisplayTab and the browser's two event handlers, with the
// fallback to the local readme when the remote help or news page fails. The
// form supplies the hooks: DisplayVelonix, selecting tab 0 and reading the
// selected tab. Main thread only. Inside a QTabWidget the design places,
// which count from the tab control's corner, are shifted by the page's offset
// in it (the tab strip).
//
// The help and news pages are the ones installed with the program (beside
// it, or in ../share/velonix), read from disk with no network request. A
// remote help folder is used only when the user names one: the environment
// variable VELONIX_HELP_BASE_URL, else the key [Help] BaseUrl of Velonix.ini
// (an http URL ending in "/"); the local readme stays the fallback.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "gui/designed_page.h"
#include "platform/internet.h"

class QLabel;

namespace velonix {

class ErrorSink;
class HelpBrowser;

// The help addresses (set at start-up).
struct HelpAddresses {
  std::string HelpBaseUrl;    // the remote folder, or the local one as a file:// URL
  std::string ProgramFolder;  // the folder of the local pages, ending in "/"
  std::string RemoteHelpUrl;
  std::string RemoteNewsUrl;
  std::string LocalReadmeUrl;
};

// VELONIX_HELP_BASE_URL when it is a valid http folder URL, otherwise "" (the
// local pages).
std::string DefaultHelpBaseUrl();
// The remote help folder the user chose: VELONIX_HELP_BASE_URL, else [Help]
// BaseUrl of the settings file; "" when neither names a valid http folder.
// A BaseUrl that is there but no such folder is told in *problem.
std::string ConfiguredHelpBaseUrl(const QString& settings_file, std::string* problem = nullptr);
// Where the pages that come with the program are: the program's folder when
// it holds readme.htm, else ../share/velonix beside it when that does (an
// installed program), else the program's folder. Absolute, ending in "/".
std::string HelpPagesFolder(const std::string& program_folder);
// With an empty help_base_url the help and news pages are the local ones in
// program_folder. Local pages are "file://" URLs.
HelpAddresses MakeHelpAddresses(const std::string& help_base_url, const std::string& program_folder);
// The folder of the running program, ending in "/".
std::string ProgramFolderPath();

class HelpTab : public DesignedPage {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void()> DisplayVelonix;  // show the main window normal if hidden/minimised
    std::function<void()> SelectHelpTab;   // the tab control selects tab 0
    std::function<int()> SelectedTab;      // the tab control's current tab; unset: 0
  };

  HelpTab(InternetApi* internet, HelpAddresses addresses, QWidget* parent = nullptr);

  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  void SetErrorSink(ErrorSink* errors) { errors_ = errors; }

  void DisplayWebPage(const std::string& url);
  void DisplayTab();
  void IEWebBrowser_BeforeNavigate2(const std::string& url);
  void IEWebBrowser_NavigateComplete2();

  [[nodiscard]] const HelpAddresses& Addresses() const { return addresses_; }
  std::string HelpPageUrl;
  std::string LastHelpRequest;

  QLabel* PleaseWait;
  HelpBrowser* IEWebBrowser;

 private:
  void Report(const char* label);

  HelpAddresses addresses_;
  Hooks hooks_;
  ErrorSink* errors_ = nullptr;
};

}  // namespace velonix
