// VelonixForm: the program's main window and its start-up and shutdown.
//
// The window lives hidden in the notification area and comes up on demand with
// its tab control IESSTab (Help, Setting, Monitor), the File and About menus
// and the hidden Url pop-up of open pages. It owns the program's state object
// (VelonixModule) and wires it to the tabs, the tray icon and the 250 ms timer
// IETimer. Form_Load runs the start-up sequence in its order; CloseProgram
// runs the shutdown steps and then ends the process at once, without waiting
// for busy workers.
//
// Everything the program reaches outside itself comes in through FormOptions
// (the internet layer, the browser layer, the settings and registry files, the
// single-instance lock folder, the error box, how the process ends), so tests
// build the whole window against fakes and temporary folders. Not owned:
// internet, registry, errors; they must outlive the form. Main thread only.
//
// Sizes follow the design in twips at 15 twips per pixel. The design place
// (left 60, top 345, 7215 x 3600) is the window's client area, below the menu
// bar, as the offsets 60 and 345 of a classic window frame say; the window's
// outer width and height in twips, which the layout works from, are that
// area plus the frame: 120 more in width, 690 more in height (title bar, menu
// bar and borders). So the tab control (outer size - 120 x - 690) fills the
// client area exactly, whatever the desktop's own frame looks like.
#pragma once

#include <QAction>
#include <QElapsedTimer>
#include <QLockFile>
#include <QMainWindow>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTabWidget>
#include <QTimer>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/velonix_module.h"
#include "gui/about_window.h"
#include "gui/store_settings_dialog.h"
#include "platform/browser.h"
#include "platform/internet.h"
#include "platform/page_scopes.h"
#include "platform/registry.h"
#include "platform/run_figures.h"
#include "platform/views.h"
#include "settings/store_settings.h"

namespace velonix {

class ErrorSinkQt;
class HelpTab;
class InstanceChannel;
class MonitorTab;
class CacheStore;
class SettingTab;
class SettingsStore;
class StatusPanel;
class UrlMenuQt;
class VelonixTray;

inline constexpr int kTwipsPerPixel = 15;

// Design places of the main window, in twips.
inline constexpr int kFormDesignLeft = 60;
inline constexpr int kFormDesignTop = 345;
inline constexpr int kFormDesignWidth = 7215;
inline constexpr int kFormDesignHeight = 3600;
inline constexpr int kFrameWidthTwips = 120;   // two borders
inline constexpr int kFrameHeightTwips = 690;  // title bar, menu bar, borders
inline constexpr int kTabDesignWidth = 7215;
inline constexpr int kTabDesignHeight = 3585;

// Texts of start-up.
inline constexpr const char* kAlreadyRunningText = "Error, Velonix already running";
inline constexpr const char* kNoBrowserLayerText =
    "Error, may be you don't have IE4 (or the Active Desktop component..) correctly installed, Velonix needs "
    "this components to run";
inline constexpr const char* kNeedsStartText = "Error, Velonix needs to execute this function to start";

struct FormOptions {
  // The command line after the program name (the word "Debug" is looked for).
  std::vector<std::string> arguments;
  // The program file: its folder holds readme.htm, its base name is the
  // internet agent name. Empty: the running executable.
  std::string program_path;
  // The settings store's INI file; empty: $XDG_CONFIG_HOME/Velonix/Velonix.ini.
  QString settings_file;
  // The registry layer (not owned); null: the form opens registry_file.
  Registry* registry = nullptr;
  std::filesystem::path registry_file;  // empty: $XDG_CONFIG_HOME/Velonix/registry.json
  // Folder of the single-instance lock; empty: $XDG_RUNTIME_DIR, or the
  // settings file's folder when there is none.
  QString lock_folder;
  // The internet layer (not owned; required).
  InternetApi* internet = nullptr;
  // Where the proxy read the browser's pages from (not owned); null: every
  // page counts as public.
  const PageScopes* page_scopes = nullptr;
  // Creates the browser layer at start-up step 18; a throw or null ends start-up.
  std::function<std::unique_ptr<BrowserWindows>()> make_browser;
  // Asked a few seconds after start-up and again now and then: true when a
  // browser answers. While false, the browser_hint text is printed once on
  // stderr.
  std::function<bool()> browser_connected;
  std::function<std::string()> browser_hint;
  // The error box (not owned); null: message boxes over the window.
  ErrorSink* errors = nullptr;
  // How the process ends after CloseProgram; null: at once, with std::_Exit.
  std::function<void(int exit_code)> end_process;
  // Extra shutdown work (stopping the proxy), run by BeforeCloseProgram.
  std::function<void()> on_shutdown;
  // The remote help folder; empty: ConfiguredHelpBaseUrl(), and without one
  // the local pages.
  std::string help_base_url;
  // What the caller found wrong in the settings file before the form was
  // made ([Proxy] InterceptHttps); start-up shows it in the one box of the
  // settings file's problems.
  std::vector<std::string> settings_problems;
  // The "Start with the desktop" entry; empty: DefaultAutostartFile().
  std::filesystem::path autostart_file;
  // The cache store the proxy and the workers share (not owned): File >
  // Empty the store empties it, and its limit follows the settings. Null:
  // there is none to empty (the register still is).
  CacheStore* cache_store = nullptr;
  // Asks the user a yes-or-no question; null: a message box over the window.
  std::function<bool(const QString& question)> confirm;
  // The browser's, the proxy's and the store's figures for the status lines
  // (not owned); null: they show 0.
  LayerFigureSource* figures = nullptr;
  // How long after start-up a silent browser is worth a desktop notification,
  // and how often browser_connected is asked.
  int browser_notice_after_ms = 30000;
  int browser_watch_interval_ms = 2000;
};

class VelonixForm final : public QMainWindow, public ShellView {
  Q_OBJECT

 public:
  explicit VelonixForm(FormOptions options, QWidget* parent = nullptr);
  ~VelonixForm() override;

  VelonixModule& module() { return *module_; }

  // --- start-up and shutdown ------------------------------------------------
  // The start-up sequence; false when it ended the program.
  bool Form_Load();
  // Shows the window minimised after start-up, which hides it into the tray.
  void ShowAfterStartUp();
  void CloseProgram(int exit_code = 0);
  // The proxy could not listen: one desktop notification with the text (a
  // second call shows none).
  void ProxyCannotListen(const std::string& text);
  void Form_QueryUnload();
  void Form_Unload();
  void BeforeCloseProgram();
  [[nodiscard]] bool Closed() const { return unloaded_; }

  // --- menu, tab and tray handlers -------------------------------------------
  void FileHelp_Click();
  void FileNews_Click();
  void FileSetting_Click();
  void FileMonitor_Click();
  void FileFreeze_Click();
  void FileIconize_Click();
  void FileExit_Click();
  void FileAbout_Click();
  void IESSTab_Click();
  void VelonixTray_LeftClickUp();
  void VelonixTray_RightClickUp();
  void VelonixTray_LeftDblClick();
  // File > Start with the desktop: writes or removes the autostart entry.
  void FileAutostart_Toggled(bool on);
  // File > Empty the store...: asks first, then removes the stored answers
  // and empties the register; the browsers' profiles are not in the store.
  void FileEmptyStore_Click();
  // The Setting tab's "More..." button: the store's limit and the hosts kept
  // out, in a dialog of their own (StoreDialog while it is open).
  void StoreMore_Click();
  // Ctrl+Tab / Ctrl+PgDn and Ctrl+Shift+Tab / Ctrl+PgUp: the next or the
  // previous tab, round.
  void NextTab(int step);

  void Form_Resize();
  void DisplayVelonix();

  // ShellView, for the tick.
  void DisplayWebPage(const std::string& url) override;
  void MaximizeMainWindow() override;

  // Developer aid: shows each tab, the File menu and the About window and
  // saves a PNG of each into `folder`. Returns the files written.
  QStringList ScreenshotTour(const QString& folder);

  // --- window state (Part of the window's globals) ---------------------------
  float DesignWidth = 0;
  float DesignHeight = 0;
  short LastWindowState = -1;  // -1 none yet, 0 normal, 1 minimised, 2 maximised
  bool ResizeInProgress = false;
  bool SizeChanged = false;

  // The window's outer width and height in twips (client area + frame).
  [[nodiscard]] int WidthTwips() const;
  [[nodiscard]] int HeightTwips() const;
  // The client area below the menu bar, in twips.
  [[nodiscard]] int ClientWidthTwips() const { return WidthTwips() - kFrameWidthTwips; }
  [[nodiscard]] int ClientHeightTwips() const { return HeightTwips() - kFrameHeightTwips; }
  // Gives the window this outer size in twips.
  void SetSizeTwips(double width, double height);
  // 0 normal, 1 minimised, 2 maximised.
  [[nodiscard]] short WindowStateValue() const;

  // --- controls --------------------------------------------------------------
  QTabWidget* IESSTab;
  QTimer* IETimer;
  VelonixTray* Tray() const { return tray_; }
  HelpTab* Help() const { return help_tab_; }
  SettingTab* Setting() const { return setting_tab_; }
  MonitorTab* Monitor() const { return monitor_tab_; }
  StatusPanel* Status() const { return status_panel_; }
  UrlMenuQt* Url() const { return url_menu_.get(); }
  AboutWindow* About() const { return about_; }
  SettingsStore* Store() const { return store_.get(); }
  QPushButton* StoreMore() const { return store_more_; }
  StoreSettingsDialog* StoreDialog() const { return store_dialog_; }

  QMenu* FileMenu;
  QAction* FileHelp;
  QAction* FileNews;
  QAction* FileSetting;
  QAction* FileMonitor;
  QAction* FileSeparator2;
  QAction* FileFreeze;
  QAction* FileAutostart;             // "Start with the desktop"
  QAction* FileEmptyStore = nullptr;  // "Empty the store..."
  QAction* FileIconize;
  QAction* FileSeparatorRun;
  QAction* FileExit;
  QAction* FileAbout;
  QAction* FileUrl;

 protected:
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildMenus();
  void BuildStoreControls();
  // The [Store] settings into use: the engine's hosts kept out, the store's limit.
  void UseStoreControls(const StoreControls& controls);
  void BuildTabs();
  void ApplyLayout();
  int MenuBarPixels() const;
  void SetFrozen(bool frozen);
  void UpdateMonitorShown();
  void ReportError(const char* label);
  void ShowText(const std::string& text);
  bool AcquireInstanceLock();
  std::filesystem::path AutostartFile() const;
  std::string ProgramFile() const;
  void CheckBrowserAnswers();
  // The timer sleeps through the ticks that would only count (the module
  // says how many) and runs them when it wakes; a click on an open page's
  // entry wakes it at the next step of 250 ms.
  void ScheduleTick();
  void TickSoon();
  void EndProcess(int exit_code);
  QString LockFolder() const;
  // The status panel's height in pixels, below the tabs' design area.
  [[nodiscard]] int StatusPixels() const;

  FormOptions options_;
  std::unique_ptr<VelonixModule> module_;
  std::unique_ptr<ErrorSinkQt> own_errors_;
  ErrorSink* errors_ = nullptr;
  std::unique_ptr<Registry> own_registry_;
  Registry* registry_ = nullptr;
  std::unique_ptr<SettingsStore> store_;
  std::unique_ptr<BrowserWindows> browser_;
  std::unique_ptr<QLockFile> instance_lock_;
  InstanceChannel* instance_channel_ = nullptr;
  std::string help_problem_;  // a [Help] BaseUrl that names no folder
  std::unique_ptr<UrlMenuQt> url_menu_;

  VelonixTray* tray_ = nullptr;
  HelpTab* help_tab_ = nullptr;
  SettingTab* setting_tab_ = nullptr;
  MonitorTab* monitor_tab_ = nullptr;
  StatusPanel* status_panel_ = nullptr;
  QPointer<AboutWindow> about_;
  QTimer* browser_watch_ = nullptr;
  QPushButton* store_more_ = nullptr;
  QPointer<StoreSettingsDialog> store_dialog_;
  StoreControls store_controls_;  // those in use

  bool loading_ = false;     // inside Form_Load
  bool in_tick_ = false;     // IETimer_Timer is running
  bool unloaded_ = false;    // Form_Unload has run
  bool ending_ = false;      // CloseProgram is under way
  bool hint_shown_ = false;  // the browser hint went to stderr
  bool browser_answered_ = false;
  int browser_checks_ = 0;
  QElapsedTimer since_start_;  // from the timer's start (step 19)
  int ticks_asleep_ = 1;       // ticks the timer's next firing stands for
  QElapsedTimer last_tick_;
  bool browser_ever_answered_ = false;  // a browser answered once this run
  bool browser_notice_shown_ = false;
  bool proxy_notice_shown_ = false;
  bool monitor_shown_ = false;  // the Monitor was in sight at the last look
};

}  // namespace velonix
