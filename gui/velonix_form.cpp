#include "gui/velonix_form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QCursor>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QSlider>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QTabBar>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "engine/command_line.h"
#include "gui/about_window.h"
#include "gui/autostart.h"
#include "gui/error_sink_qt.h"
#include "gui/help_browser.h"
#include "gui/help_tab.h"
#include "gui/icons.h"
#include "gui/instance_channel.h"
#include "gui/log.h"
#include "gui/monitor_tab.h"
#include "gui/setting_tab.h"
#include "gui/settings_store.h"
#include "gui/status_panel.h"
#include "gui/sys_tray_module.h"
#include "gui/url_menu_qt.h"
#include "gui/velonix_tray.h"
#include "platform/platform_error.h"
#include "platform/registry/registry_file.h"
#include "settings/registry_procedures.h"

namespace velonix {

namespace {

constexpr const char* kFreezeCaptionSuffix = " (Freeze..)";

int Pixels(double twips) { return twips <= 0 ? 0 : static_cast<int>(twips / kTwipsPerPixel + 0.5); }

// Menu and tray handlers skip a failing step and go on with the next; nothing
// may escape into Qt's event loop.
template <class Fn>
void Step(Fn&& fn) {
  try {
    fn();
  } catch (...) {
  }
}

// The tab control. Its pages share the control's own origin, tab strip
// included, as the design places of their controls count from there; the
// strip is drawn over the top of the pages, where no control sits.
class TabControl final : public QTabWidget {
 public:
  explicit TabControl(QWidget* parent) : QTabWidget(parent) {
    stack_ = findChild<QStackedWidget*>();
    if (stack_) stack_->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == stack_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) Cover();
    return QTabWidget::eventFilter(watched, event);
  }
  void resizeEvent(QResizeEvent* event) override {
    QTabWidget::resizeEvent(event);
    Cover();
  }
  void showEvent(QShowEvent* event) override {
    QTabWidget::showEvent(event);
    Cover();
  }

 private:
  void Cover() {
    if (!stack_ || covering_) return;
    covering_ = true;
    if (stack_->geometry() != rect()) stack_->setGeometry(rect());
    tabBar()->raise();
    covering_ = false;
  }

  QStackedWidget* stack_ = nullptr;
  bool covering_ = false;
};

// Runs the event loop for a moment, or until `done` holds.
void Settle(int max_ms, const std::function<bool()>& done = {}) {
  QDeadlineTimer deadline(max_ms);
  do {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (done && done()) return;
    QThread::msleep(10);
  } while (!deadline.hasExpired());
}

}  // namespace

VelonixForm::VelonixForm(FormOptions options, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)), module_(std::make_unique<VelonixModule>()) {
  setObjectName("VelonixForm");
  setWindowTitle("Velonix");
  setWindowIcon(VelonixIcon());

  if (options_.errors) {
    errors_ = options_.errors;
  } else {
    own_errors_ = std::make_unique<ErrorSinkQt>();
    own_errors_->SetParentWindow(this);
    errors_ = own_errors_.get();
  }

  if (options_.registry) {
    registry_ = options_.registry;
  } else {
    own_registry_ = std::make_unique<RegistryFile>(
        options_.registry_file.empty() ? RegistryFile::DefaultPath() : options_.registry_file);
    registry_ = own_registry_.get();
  }
  store_ = std::make_unique<SettingsStore>(options_.settings_file.isEmpty() ? SettingsStore::DefaultFileName()
                                                                            : options_.settings_file);

  QPalette grey = palette();
  grey.setColor(QPalette::Window, QColor(192, 192, 192));
  setPalette(grey);
  setAutoFillBackground(true);

  // The tray control comes with the window: its icon is there before start-up.
  tray_ = new VelonixTray(this, errors_);
  connect(tray_, &VelonixTray::LeftClickUp, this, &VelonixForm::VelonixTray_LeftClickUp);
  connect(tray_, &VelonixTray::RightClickUp, this, &VelonixForm::VelonixTray_RightClickUp);
  connect(tray_, &VelonixTray::LeftDblClick, this, &VelonixForm::VelonixTray_LeftDblClick);

  BuildTabs();
  BuildMenus();
  BuildStoreControls();

  // The desktop's usual keys, beside the menus: Ctrl+Q ends (File > Exit),
  // Ctrl+Tab and Ctrl+PgDn go to the next tab, Ctrl+Shift+Tab and Ctrl+PgUp
  // to the one before, and Esc minimises into the notification area as the
  // window's own minimise does.
  FileExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  FileExit->setShortcutContext(Qt::ApplicationShortcut);
  addAction(FileExit);
  const auto keys = [this](QKeySequence sequence, std::function<void()> act) {
    auto* shortcut = new QShortcut(sequence, this);
    connect(shortcut, &QShortcut::activated, this, [act] { Step(act); });
  };
  keys(QKeySequence(Qt::CTRL | Qt::Key_Tab), [this] { NextTab(1); });
  keys(QKeySequence(Qt::CTRL | Qt::Key_PageDown), [this] { NextTab(1); });
  keys(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), [this] { NextTab(-1); });
  keys(QKeySequence(Qt::CTRL | Qt::Key_PageUp), [this] { NextTab(-1); });
  keys(QKeySequence(Qt::Key_Escape), [this] { FileIconize_Click(); });
  FileAutostart->setChecked(AutostartEnabled(AutostartFile()));

  IETimer = new QTimer(this);
  IETimer->setObjectName("IETimer");
  IETimer->setInterval(250);
  connect(IETimer, &QTimer::timeout, this, [this] {
    // A message box shown inside a tick runs its own event loop, where the
    // timer goes on firing; a tick run there would redo the pass behind the
    // box and stack box on box. The next tick waits for this one to end.
    if (in_tick_) return;
    in_tick_ = true;
    // Fired by the timer after sleeping through ticks that only count: they
    // run now, in their order. A timeout delivered by hand is one tick.
    const int ticks = IETimer->isActive() ? ticks_asleep_ : 1;
    for (int i = 0; i < ticks && !unloaded_; ++i) Step([&] { module_->IETimer_Timer(); });
    in_tick_ = false;
    ScheduleTick();
  });

  browser_watch_ = new QTimer(this);
  browser_watch_->setInterval(options_.browser_watch_interval_ms);
  connect(browser_watch_, &QTimer::timeout, this, &VelonixForm::CheckBrowserAnswers);

  auto& m = *module_;
  m.Internet = options_.internet;
  m.PageScopeRecord = options_.page_scopes;
  m.Errors = errors_;
  m.Monitor = monitor_tab_;
  m.Menu = url_menu_.get();
  m.Shell = this;
  m.Status = status_panel_;
  m.Layers = options_.figures;
  status_panel_->SetTipHook([this](const QString& line) {
    tray_->setStatusLine(line);
    // With --verbose the log follows the figures too (only when they change).
    Log(LogLevel::kInfo, "status: " + line.toStdString());
  });
  m.EmbeddedBrowser = help_tab_->IEWebBrowser;

  // Design size; centred on the screen for its first show.
  SetSizeTwips(kFormDesignWidth + kFrameWidthTwips, kFormDesignHeight + kFrameHeightTwips);
  move(Pixels(kFormDesignLeft), Pixels(kFormDesignTop));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
}

VelonixForm::~VelonixForm() {
  IETimer->stop();
  browser_watch_->stop();
  if (browser_) browser_->SetPointerListener(nullptr);
  // The workers may still report through the sink or the Monitor: the module
  // (which stops and joins them) goes first.
  module_.reset();
  browser_.reset();
}

void VelonixForm::BuildTabs() {
  auto* central = new QWidget(this);
  central->setObjectName("central");
  setCentralWidget(central);

  IESSTab = new TabControl(central);
  IESSTab->setObjectName("IESSTab");
  IESSTab->setGeometry(0, 0, Pixels(kTabDesignWidth), Pixels(kTabDesignHeight));
  // Below the tabs' design area, so that their controls keep their places.
  status_panel_ = new StatusPanel(central);
  status_panel_->setGeometry(0, IESSTab->height(), IESSTab->width(), status_panel_->PanelHeight());

  const std::string program_folder = options_.program_path.empty()
                                         ? ProgramFolderPath()
                                         : QFileInfo(QString::fromStdString(options_.program_path))
                                                   .absoluteDir()
                                                   .absolutePath()
                                                   .toStdString() +
                                               "/";
  // No remote help folder unless the user names one: the installed pages.
  const std::string help_base = options_.help_base_url.empty()
                                    ? ConfiguredHelpBaseUrl(store_->FileName(), &help_problem_)
                                    : options_.help_base_url;
  help_tab_ = new HelpTab(options_.internet, MakeHelpAddresses(help_base, HelpPagesFolder(program_folder)));
  help_tab_->setObjectName("HelpTab");
  help_tab_->SetErrorSink(errors_);
  help_tab_->SetHooks({[this] { DisplayVelonix(); }, [this] { IESSTab->setCurrentIndex(0); },
                       [this] { return IESSTab->currentIndex(); }});

  setting_tab_ = new SettingTab(module_->Settings);
  setting_tab_->setObjectName("SettingTab");
  setting_tab_->SetErrorSink(errors_);
  auto& hooks = setting_tab_->hooks();
  hooks.set_thread_count = [this](int count) { module_->Slots.SetThreadCount(count); };
  hooks.reset_prev_snapshot = [this] { module_->PrevPageSnapshot.Reset(); };
  hooks.save = [this] { return store_->SaveSettings(*setting_tab_); };
  hooks.minimize_window = [this] { FileIconize_Click(); };

  monitor_tab_ = new MonitorTab();
  monitor_tab_->setObjectName("MonitorTab");

  IESSTab->addTab(help_tab_, "Help");
  IESSTab->addTab(setting_tab_, "Setting");
  IESSTab->addTab(monitor_tab_, "Monitor");
  IESSTab->setCurrentIndex(0);
  connect(IESSTab, &QTabWidget::currentChanged, this, [this](int) { IESSTab_Click(); });
}

void VelonixForm::BuildMenus() {
  QMenuBar* bar = menuBar();
  bar->setObjectName("MenuBar");

  FileMenu = bar->addMenu("&File");
  FileMenu->setObjectName("FileMenu");
  const auto item = [this](const char* name, const char* caption, void (VelonixForm::*handler)()) {
    QAction* action = FileMenu->addAction(caption);
    action->setObjectName(name);
    connect(action, &QAction::triggered, this, handler);
    return action;
  };
  FileHelp = item("FileHelp", "&Help", &VelonixForm::FileHelp_Click);
  FileNews = item("FileNews", "&News", &VelonixForm::FileNews_Click);
  FileSetting = item("FileSetting", "&Setting", &VelonixForm::FileSetting_Click);
  FileMonitor = item("FileMonitor", "&Monitor", &VelonixForm::FileMonitor_Click);
  FileSeparator2 = FileMenu->addSeparator();
  FileSeparator2->setObjectName("FileSeparator2");
  FileFreeze = FileMenu->addAction("&Freeze");
  FileFreeze->setObjectName("FileFreeze");
  FileFreeze->setCheckable(true);
  // A checkable action flips its mark before it reports the trigger.
  connect(FileFreeze, &QAction::triggered, this, [this](bool checked) { SetFrozen(checked); });
  FileAutostart = FileMenu->addAction("Start with the &desktop");
  FileAutostart->setObjectName("FileAutostart");
  FileAutostart->setCheckable(true);
  FileAutostart->setToolTip("Start Velonix each time you log in to the desktop");
  connect(FileAutostart, &QAction::triggered, this, &VelonixForm::FileAutostart_Toggled);
  FileIconize = item("FileIconize", "&Iconize", &VelonixForm::FileIconize_Click);
  FileSeparatorRun = FileMenu->addSeparator();
  FileSeparatorRun->setObjectName("FileSeparatorRun");
  FileExit = item("FileExit", "&Exit", &VelonixForm::FileExit_Click);

  FileAbout = bar->addAction("&About");
  FileAbout->setObjectName("FileAbout");
  connect(FileAbout, &QAction::triggered, this, &VelonixForm::FileAbout_Click);

  url_menu_ = std::make_unique<UrlMenuQt>(this);
  url_menu_->SetMainWindow(this);
  url_menu_->SetClickHandler([this](int index) {
    module_->OpenPages.FileUrlIndex_Click(index);
    TickSoon();
  });
  QMenu* url = url_menu_->menu();
  url->setTitle("&Url");
  url->setObjectName("FileUrl");
  FileUrl = bar->addMenu(url);
  FileUrl->setObjectName("FileUrlAction");
  FileUrl->setVisible(false);
}

// --- start-up ---------------------------------------------------------------

bool VelonixForm::Form_Load() {
  loading_ = true;
  VelonixModule& m = *module_;
  try {
    // 1. First run for this user, and the record of this run.
    m.FirstRun = store_->RecordRun();

    // 2. The Url menu: empty captions, entries 1 to 9 hidden.
    m.OpenPages.ClearUrlMenu();
    m.OpenPages.PendingUrlIndex = -1;

    // 3.
    m.Frozen = false;
    m.DebugMode = false;
    m.Slots.ThreadCount = 0;
    m.SlotCount = kMaxSlots;
    m.TickAccumulators.fill(0);

    // 4. Help addresses.
    const HelpAddresses& help = help_tab_->Addresses();
    m.LocalReadmeUrl = help.LocalReadmeUrl;
    help_tab_->HelpPageUrl = help.RemoteHelpUrl;
    help_tab_->LastHelpRequest.clear();

    // 5. Built-in start values of the Setting tab and the window's flags.
    setting_tab_->BeginStartUp();
    LastWindowState = -1;
    ResizeInProgress = false;
    SizeChanged = false;

    // 6.
    setting_tab_->CommandCancel()->setEnabled(false);
    FileIconize->setVisible(false);
    FileSeparatorRun->setVisible(false);

    // 7. The tables, each with one empty entry.
    m.Queue.Clear();
    m.Register.Reset();
    {
      CriticalLock lock(m.Critical);
      m.PageSnapshot.Reset();
      m.PrevPageSnapshot.Reset();
    }

    // 8.
    DesignWidth = static_cast<float>(WidthTwips());
    DesignHeight = static_cast<float>(HeightTwips());

    // 9. The stored settings into the Setting tab; what cannot be used is
    // told with the rest of the file's problems, below.
    store_->LoadRegistryDefault(*setting_tab_, nullptr);

    // 10. Into the notification area.
    SystemTrayAdd(this, errors_);

    // 11. File-type lists: the built-in ones unless the settings file names others.
    m.Types.SetTextFile(store_->ReadFileTypes(kTextFileTypesKey));
    m.Types.SetCacheableFile(store_->ReadFileTypes(kCacheableFileTypesKey));
    // The store's limit and the hosts kept out of it.
    UseStoreControls(store_->ReadStoreControls());
    // The screen the browser draws on decides which srcset image it takes.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
      m.SetScreen({screen->devicePixelRatio(), static_cast<double>(screen->size().width())});

    // Every value of the settings file that cannot be used as it stands, in
    // one box (and on standard error).
    {
      std::vector<std::string> more = options_.settings_problems;
      if (!help_problem_.empty()) more.push_back(help_problem_);
      if (const std::string problems = store_->ProblemsBox(more); !problems.empty()) ShowText(problems);
    }

    // 12. The cache mode 3 (check every visit) becomes 2 (once per session).
    SysRegistryModule(*registry_, errors_).DowngradeCacheModeAtStartUp();

    // 13. The internet handle, with the program file's base name as agent.
    const QString program = options_.program_path.empty() ? QCoreApplication::applicationFilePath()
                                                          : QString::fromStdString(options_.program_path);
    const std::string agent = QFileInfo(program).completeBaseName().toStdString();
    m.InternetHandle = m.Internet ? m.Internet->InternetOpen(agent, INTERNET_OPEN_TYPE_PRECONFIG, 0) : 0;
    if (m.InternetHandle == 0) {
      ShowText(ErrorMessage(m.Internet ? m.GetDllError() : std::string("no internet layer"), "form load"));
      CloseProgram(1);
      return false;
    }

    // 14. One-worker debug mode.
    if (ParseCommandLine(options_.arguments).debug) {
      m.DebugMode = true;
      m.SlotCount = 1;
      m.Slots.ThreadCount = 1;
      setting_tab_->ThreadSlide()->setValue(1);
    }

    // 15. The worker slots, with the size limit the settings now hold.
    m.CreateWorkerSlots();

    // 16.
    m.Slots.SetThreadCount(m.Settings.ThreadSlide.load());
    setting_tab_->EndStartUp();

    // 17. One instance per user. A second start brings the running one's
    // window forward before it says so and ends.
    if (!AcquireInstanceLock()) {
      const bool asked = InstanceChannel::AskToShow(LockFolder(), 2000);
      ShowText(kAlreadyRunningText);
      if (asked) Log(LogLevel::kNotice, "the Velonix already running was asked to show its window");
      CloseProgram(1);
      return false;
    }
    instance_channel_ = new InstanceChannel(this);
    connect(instance_channel_, &InstanceChannel::ShowRequested, this, [this] {
      Step([&] { DisplayVelonix(); });
      Step([&] {
        raise();
        activateWindow();
      });
    });
    if (const std::string why = instance_channel_->Listen(LockFolder()); !why.empty())
      Log(LogLevel::kWarning, "a second start of Velonix cannot reach this one to show its window (" + why +
                                  "); it still says that Velonix runs");
  } catch (...) {
    if (ending_) return false;
    ReportError("form load");
    ShowText(kNeedsStartText);
    CloseProgram(1);
    return false;
  }

  // 18. The browser layer.
  try {
    if (options_.make_browser) browser_ = options_.make_browser();
    if (!browser_) throw PlatformError("no browser layer");
    m.ShellWindowsObject = browser_.get();
    // The link under the pointer starts now, not at the next tick.
    browser_->SetPointerListener([this] {
      QMetaObject::invokeMethod(
          this,
          [this] {
            if (in_tick_ || unloaded_ || ending_) return;
            Step([&] { module_->OnPointerLink(); });
          },
          Qt::QueuedConnection);
    });
  } catch (...) {
    ReportError("form load");
    ShowText(kNoBrowserLayerText);
    CloseProgram(1);
    return false;
  }

  // 19.
  try {
    IETimer->start();
    since_start_.start();
    if (options_.browser_connected) browser_watch_->start();
    // The lines say something from the first moment, not after a second.
    module_->RefreshStatus(true);
  } catch (...) {
    ReportError("form load");
    ShowText(kNeedsStartText);
    CloseProgram(1);
    return false;
  }
  loading_ = false;
  return true;
}

void VelonixForm::ShowAfterStartUp() {
  if (unloaded_) return;
  // The design state is minimised; Form_Resize then takes the window into the
  // notification area (or, without one, leaves it minimised on the taskbar).
  if (VelonixTray::available()) {
    setWindowState(windowState() | Qt::WindowMinimized);
  } else if (!isVisible()) {
    showMinimized();
  }
  Form_Resize();
}

bool VelonixForm::AcquireInstanceLock() {
  const QString folder = LockFolder();
  QDir().mkpath(folder);
  auto lock = std::make_unique<QLockFile>(folder + "/velonix.lock");
  // A running instance keeps its lock however long it runs; only a lock left
  // by a process that is gone counts as stale.
  lock->setStaleLockTime(0);
  if (!lock->tryLock(0)) {
    if (lock->error() == QLockFile::LockFailedError) return false;
    // The folder cannot hold a lock: say so, and run without the test rather
    // than refuse to start.
    Log(LogLevel::kWarning, "cannot keep a lock in " + folder.toStdString() +
                                ", so a second start of Velonix will not see this one. Check that the "
                                "folder is yours and writable.");
    return true;
  }
  instance_lock_ = std::move(lock);
  return true;
}

QString VelonixForm::LockFolder() const {
  if (!options_.lock_folder.isEmpty()) return options_.lock_folder;
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && QFileInfo(QString::fromLocal8Bit(runtime)).isDir())
    return QString::fromLocal8Bit(runtime) + "/velonix";
  return QFileInfo(store_->FileName()).absolutePath();
}

void VelonixForm::ScheduleTick() {
  // A tick that stopped the timer (the program is closing) keeps it stopped.
  if (unloaded_ || !IETimer->isActive()) return;
  ticks_asleep_ = module_->TicksUntilDue();
  last_tick_.start();
  const int interval = ticks_asleep_ * 250;
  if (IETimer->interval() != interval) IETimer->setInterval(interval);
}

void VelonixForm::TickSoon() {
  if (unloaded_ || !IETimer->isActive() || ticks_asleep_ <= 1 || !last_tick_.isValid()) return;
  const qint64 slept = last_tick_.elapsed();
  const qint64 whole = std::min<qint64>(slept / 250, ticks_asleep_ - 1);
  ticks_asleep_ = static_cast<int>(whole) + 1;
  IETimer->start(static_cast<int>(std::max<qint64>(1, ticks_asleep_ * 250 - slept)));
}

void VelonixForm::CheckBrowserAnswers() {
  if (unloaded_ || !options_.browser_connected) {
    browser_watch_->stop();
    return;
  }
  const bool connected = options_.browser_connected();
  if (connected != browser_answered_) {
    browser_answered_ = connected;
    Log(LogLevel::kInfo, connected ? "the browser answers; Velonix watches its pages"
                                   : "the browser no longer answers; Velonix keeps watching for one");
  }
  if (connected) {
    browser_ever_answered_ = true;
    browser_checks_ = 0;
    return;
  }
  if (!browser_ever_answered_ && !browser_notice_shown_ && since_start_.isValid() &&
      since_start_.elapsed() >= options_.browser_notice_after_ms) {
    browser_notice_shown_ = true;
    const std::string address =
        options_.figures ? options_.figures->Figures().browser_address : std::string();
    tray_->ShowNotice(QStringLiteral("Velonix: no browser"),
                      QString::fromStdString(
                          "No browser has answered" + (address.empty() ? std::string() : " at " + address) +
                          " since Velonix started. Start one with velonix --launch-browser "
                          "(velonix --help tells the other ways)."));
  }
  // Give a browser that is just starting a moment before telling the user,
  // and tell it once.
  if (hint_shown_ || ++browser_checks_ < 2) return;
  hint_shown_ = true;
  if (options_.browser_hint) Log(LogLevel::kWarning, options_.browser_hint());
}

// --- shutdown ---------------------------------------------------------------

void VelonixForm::CloseProgram(int exit_code) {
  if (ending_) return;
  ending_ = true;
  try {
    close();  // runs Form_QueryUnload and Form_Unload
    if (!unloaded_) {
      Form_QueryUnload();
      Form_Unload();
    }
  } catch (...) {
    ReportError("close  program");
  }
  EndProcess(exit_code);
}

void VelonixForm::closeEvent(QCloseEvent* event) {
  event->accept();
  if (unloaded_) return;
  Form_QueryUnload();
  Form_Unload();
  // The window's own close button ends the program too.
  if (!ending_) {
    ending_ = true;
    EndProcess(0);
  }
}

void VelonixForm::Form_QueryUnload() {
  try {
    SystemTrayDelete(this, errors_);
  } catch (...) {
    ReportError("form query unload");
  }
}

void VelonixForm::Form_Unload() {
  if (unloaded_) return;
  unloaded_ = true;
  try {
    BeforeCloseProgram();
  } catch (...) {
    ReportError("form unload");
  }
}

void VelonixForm::BeforeCloseProgram() {
  try {
    // No tick may start a worker from here on.
    IETimer->stop();
    browser_watch_->stop();
    // The proxy goes first: its stop may wait a moment for open connections,
    // and the register must be cleaned last, after anything that may still
    // have been stored.
    if (options_.on_shutdown) options_.on_shutdown();
    module_->ShutdownEngine();
    // The socket goes before the lock: a new start then finds neither.
    if (instance_channel_) instance_channel_->Close();
    instance_lock_.reset();
  } catch (...) {
    ReportError("before close  program");
  }
}

void VelonixForm::EndProcess(int exit_code) {
  if (options_.end_process) {
    options_.end_process(exit_code);
    return;
  }
  // Busy workers are not waited for: the process ends here.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(exit_code);
}

// --- handlers ---------------------------------------------------------------

void VelonixForm::FileHelp_Click() {
  Step([&] { DisplayWebPage(help_tab_->Addresses().RemoteHelpUrl); });
}

void VelonixForm::FileNews_Click() {
  Step([&] { DisplayWebPage(help_tab_->Addresses().RemoteNewsUrl); });
}

void VelonixForm::FileSetting_Click() {
  Step([&] { DisplayVelonix(); });
  Step([&] { IESSTab->setCurrentIndex(1); });
  Step([&] { help_tab_->DisplayTab(); });
}

void VelonixForm::FileMonitor_Click() {
  Step([&] { DisplayVelonix(); });
  Step([&] { IESSTab->setCurrentIndex(2); });
  Step([&] { help_tab_->DisplayTab(); });
}

void VelonixForm::FileFreeze_Click() { FileFreeze->trigger(); }

void VelonixForm::SetFrozen(bool frozen) {
  module_->Frozen = frozen;
  Step([&] { tray_->setCaption(frozen ? QStringLiteral("Velonix") + kFreezeCaptionSuffix : "Velonix"); });
  Step([&] { tray_->setIcon(frozen ? "Freeze" : "Normal"); });
}

void VelonixForm::FileIconize_Click() {
  setWindowState((windowState() & ~Qt::WindowActive) | Qt::WindowMinimized);
}

void VelonixForm::FileExit_Click() { CloseProgram(0); }

void VelonixForm::FileAbout_Click() {
  Step([&] {
    if (!about_) about_ = new AboutWindow(VelonixIcon(), this);
    about_->ShowCentred();
  });
}

void VelonixForm::IESSTab_Click() {
  Step([&] { UpdateMonitorShown(); });
  Step([&] { help_tab_->DisplayTab(); });
}

void VelonixForm::VelonixTray_LeftClickUp() {
  Step([&] { module_->OpenPages.DisplayFileUrl(); });
}

void VelonixForm::VelonixTray_RightClickUp() {
  // The menu only closes on a click elsewhere when its window has the focus.
  Step([&] {
    if (isVisible()) {
      raise();
      activateWindow();
    }
  });
  Step([&] { FileMenu->popup(QCursor::pos()); });
}

void VelonixForm::VelonixTray_LeftDblClick() {
  Step([&] {
    if (!module_->OpenPages.CheckFileUrl()) DisplayWebPage(help_tab_->Addresses().RemoteHelpUrl);
  });
}

void VelonixForm::FileAutostart_Toggled(bool on) {
  const std::filesystem::path file = AutostartFile();
  const std::string problem = on ? EnableAutostart(file, ProgramFile()) : DisableAutostart(file);
  if (problem.empty()) {
    Log(LogLevel::kInfo, on ? "Velonix starts with the desktop from now on (" + file.string() + ")"
                            : "Velonix no longer starts with the desktop (" + file.string() + " removed)");
  } else {
    ShowText(std::string(on ? "Velonix cannot start with the desktop: "
                            : "Velonix cannot stop starting with the desktop: ") +
             problem + ". Check that the folder " + file.parent_path().string() + " is yours and writable.");
  }
  Step([&] { FileAutostart->setChecked(AutostartEnabled(file)); });
}

void VelonixForm::NextTab(int step) {
  const int count = IESSTab->count();
  if (count > 0) IESSTab->setCurrentIndex((IESSTab->currentIndex() + step + count) % count);
}

std::filesystem::path VelonixForm::AutostartFile() const {
  return options_.autostart_file.empty() ? DefaultAutostartFile() : options_.autostart_file;
}

std::string VelonixForm::ProgramFile() const {
  const QString program = options_.program_path.empty() ? QCoreApplication::applicationFilePath()
                                                        : QString::fromStdString(options_.program_path);
  return QFileInfo(program).absoluteFilePath().toStdString();
}

void VelonixForm::DisplayWebPage(const std::string& url) { help_tab_->DisplayWebPage(url); }

void VelonixForm::MaximizeMainWindow() {
  setWindowState((windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
  if (!isVisible()) show();
}

void VelonixForm::DisplayVelonix() {
  try {
    if (isHidden() || isMinimized()) {
      showNormal();
      raise();
      activateWindow();
    }
  } catch (...) {
    ReportError("display velonix");
  }
}

// --- layout and minimise-to-tray ------------------------------------------------

short VelonixForm::WindowStateValue() const {
  const Qt::WindowStates state = windowState();
  if (state & Qt::WindowMinimized) return 1;
  if (state & (Qt::WindowMaximized | Qt::WindowFullScreen)) return 2;
  return 0;
}

int VelonixForm::MenuBarPixels() const {
  // Before the first show the bar has no height of its own yet.
  const QMenuBar* bar = menuBar();
  return bar->height() > 1 && bar->isVisible() ? bar->height() : bar->sizeHint().height();
}

int VelonixForm::StatusPixels() const { return status_panel_ ? status_panel_->PanelHeight() : 0; }

int VelonixForm::WidthTwips() const { return width() * kTwipsPerPixel + kFrameWidthTwips; }

int VelonixForm::HeightTwips() const {
  // The status panel is an addition below the client area of the design.
  return (height() - MenuBarPixels() - StatusPixels()) * kTwipsPerPixel + kFrameHeightTwips;
}

void VelonixForm::SetSizeTwips(double width, double height) {
  resize(Pixels(width - kFrameWidthTwips),
         Pixels(height - kFrameHeightTwips) + MenuBarPixels() + StatusPixels());
}

void VelonixForm::ApplyLayout() {
  const double w = WidthTwips();
  const double h = HeightTwips();
  IESSTab->resize(Pixels(w - 120), Pixels(h - 690));
  status_panel_->setGeometry(0, IESSTab->height(), IESSTab->width(), StatusPixels());
  help_tab_->IEWebBrowser->resize(Pixels(w - 250), Pixels(h - 1175));
}

void VelonixForm::Form_Resize() {
  if (ResizeInProgress) return;
  try {
    const short state = WindowStateValue();
    if (state != LastWindowState) {
      LastWindowState = state;
      if (state == 1 && SizeChanged) {
        // Back to the design size before hiding, so that it comes up at that
        // size next time. Resizing a hidden window needs no showing first.
        SizeChanged = false;
        ResizeInProgress = true;
        hide();
        FileIconize->setVisible(false);
        FileSeparatorRun->setVisible(false);
        setWindowState(Qt::WindowNoState);
        SetSizeTwips(DesignWidth, DesignHeight);
        ApplyLayout();
        setWindowState(Qt::WindowMinimized);
        SystemTrayAdd(this, errors_);
        ResizeInProgress = false;
      } else if (state == 1) {
        FileIconize->setVisible(false);
        FileSeparatorRun->setVisible(false);
        SystemTrayAdd(this, errors_);
      } else {
        FileIconize->setVisible(true);
        FileSeparatorRun->setVisible(true);
        SystemTrayUpdate(this, true, errors_);
      }
    }
    if (WindowStateValue() != 1) {
      if (WidthTwips() != static_cast<int>(DesignWidth)) SizeChanged = true;
      ApplyLayout();
    }
  } catch (...) {
    ResizeInProgress = false;
    ReportError("form resize");
  }
  UpdateMonitorShown();
}

void VelonixForm::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  if (event->type() == QEvent::WindowStateChange && !loading_) Form_Resize();
}

void VelonixForm::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  if (!loading_ && DesignWidth > 0) Form_Resize();
}

void VelonixForm::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  UpdateMonitorShown();
}

void VelonixForm::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  UpdateMonitorShown();
}

void VelonixForm::UpdateMonitorShown() {
  if (!monitor_tab_) return;
  const bool shown = isVisible() && !isMinimized() && IESSTab->currentIndex() == 2;
  monitor_tab_->SetShown(shown);
  // Lists kept from the last look would be minutes old: the tab is redrawn as
  // it comes into sight, not at the next 5 s.
  if (shown && !monitor_shown_ && module_) module_->DisplayMonitor();
  monitor_shown_ = shown;
}

void VelonixForm::ProxyCannotListen(const std::string& text) {
  if (proxy_notice_shown_) return;
  proxy_notice_shown_ = true;
  Step([&] {
    tray_->ShowNotice(QStringLiteral("Velonix: the proxy cannot listen"), QString::fromStdString(text));
  });
}

// --- errors -----------------------------------------------------------------

void VelonixForm::ReportError(const char* label) { ShowText(ErrorMessage(CurrentErrorDescription(), label)); }

void VelonixForm::ShowText(const std::string& text) {
  if (errors_) errors_->ShowError(text);
}

// --- screenshots ------------------------------------------------------------

QStringList VelonixForm::ScreenshotTour(const QString& folder) {
  QStringList written;
  QDir().mkpath(folder);
  const auto save = [&](const QPixmap& picture, const QString& name) {
    const QString file = folder + "/" + name;
    if (picture.save(file, "PNG")) written << file;
  };

  DisplayVelonix();
  Settle(200);
  const char* names[] = {"tab-help.png", "tab-setting.png", "tab-monitor.png"};
  for (int tab = 0; tab < 3; ++tab) {
    IESSTab->setCurrentIndex(tab);
    if (tab == 0) {
      Settle(20000,
             [this] { return help_tab_->IEWebBrowser->Visible() && !help_tab_->IEWebBrowser->Busy(); });
    } else {
      Settle(300);
    }
    save(grab(), names[tab]);
  }

  // The File menu, drawn where it drops down from the menu bar.
  IESSTab->setCurrentIndex(2);
  const QRect item = menuBar()->actionGeometry(FileMenu->menuAction());
  FileIconize->setVisible(true);
  FileSeparatorRun->setVisible(true);
  FileMenu->popup(mapToGlobal(menuBar()->mapTo(this, item.bottomLeft())));
  Settle(300);
  QPixmap window = grab();
  const QPixmap menu = FileMenu->grab();
  QPixmap canvas(qMax(window.width(), item.left() + menu.width()),
                 qMax(window.height(), menuBar()->mapTo(this, item.bottomLeft()).y() + menu.height()));
  canvas.fill(QColor(192, 192, 192));
  {
    QPainter painter(&canvas);
    painter.drawPixmap(0, 0, window);
    painter.drawPixmap(menuBar()->mapTo(this, item.bottomLeft()), menu);
  }
  FileMenu->hide();
  save(canvas, "file-menu.png");

  FileAbout_Click();
  Settle(300);
  save(about_->grab(), "about.png");
  about_->close();
  return written;
}

}  // namespace velonix
