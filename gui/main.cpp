// Velonix: loads the links of the pages open in the browser ahead of the user
// into a cache store that the browser shares through a caching proxy.
//
// main parses the command line, builds the platform layers (cache store,
// internet layer, proxy, browser layer), creates the main window and runs its
// start-up; SIGTERM and SIGINT close the program as File > Exit does. Every
// line on standard error carries its time and level (gui/log.h).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/command_line.h"
#include "gui/error_sink_qt.h"
#include "gui/help_tab.h"
#include "gui/layer_figures.h"
#include "gui/log.h"
#include "gui/settings_store.h"
#include "gui/velonix_form.h"
#include "platform/browsers/chosen_browser.h"
#include "platform/http/beast_internet.h"
#include "platform/launch/browser_launcher.h"
#include "platform/launch/firefox_launcher.h"
#include "platform/launch/profile_home.h"
#include "platform/net_address.h"
#include "platform/proxy/caching_proxy.h"
#include "platform/registry/registry_file.h"
#include "platform/store/cache_folder.h"
#include "platform/store/cache_store.h"
#include "platform/tls/certificate_authority.h"
#include "platform/tls/tls_client.h"
#include "settings/registry_procedures.h"

namespace {

int signal_pipe[2] = {-1, -1};

void OnTerminateSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(signal_pipe[1], &byte, 1);
}

// SIGTERM and SIGINT are turned into a byte on a socket pair that the main
// thread's event loop watches: a signal handler may do little else safely.
bool InstallSignalPipe() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) != 0) return false;
  ::fcntl(signal_pipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = OnTerminateSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

std::filesystem::path DefaultCacheFolder() {
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && *xdg)
    return std::filesystem::path(xdg) / "velonix";
  if (const char* home = std::getenv("HOME"); home && *home)
    return std::filesystem::path(home) / ".cache" / "velonix";
  return std::filesystem::temp_directory_path() / "velonix";
}

// Where a browser address points (http://, ws:// or bare).
std::optional<velonix::HostPort> BrowserHostPort(const std::string& address) {
  std::string_view rest = address;
  for (std::string_view scheme : {"http://", "ws://"})
    if (rest.starts_with(scheme)) rest.remove_prefix(scheme.size());
  return velonix::ParseHostPort(rest.substr(0, rest.find('/')), 9222);
}

// The port of a browser address on this machine.
std::optional<std::uint16_t> LocalBrowserPort(const std::string& address) {
  const auto where = BrowserHostPort(address);
  if (!where || !velonix::IsLoopbackHost(where->host)) return std::nullopt;
  return where->port;
}

std::string PortText(const std::string& address) {
  const auto where = BrowserHostPort(address);
  return std::to_string(where ? where->port : 9222);
}

// True when another socket holds host:port (an IP literal), which is why the
// proxy could not bind it.
bool PortTaken(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = -1;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr) == 1)
      bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) == 1)
      bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  }
  const bool taken = bound != 0 && errno == EADDRINUSE;
  ::close(fd);
  return taken;
}

// A message of start-up in plain words: on standard error and in a box.
void Tell(velonix::LogLevel level, const std::string& text) {
  velonix::Log(level, text);
  velonix::ErrorSinkQt::ShowBox(nullptr, QString::fromStdString(text));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const velonix::CommandLine line = velonix::ParseCommandLine(args);
  velonix::StartStampedStderr(line.verbose);
  const std::string program = std::filesystem::path(argv[0]).filename().string();
  if (!line.error.empty()) {
    velonix::Log(velonix::LogLevel::kError, line.error + "\nTry '" + program + " --help'.");
    return 2;
  }
  if (line.help) {
    std::fputs(velonix::UsageText(program).c_str(), stdout);
    return 0;
  }
  if (line.version) {
    std::printf("Velonix %s\n", VELONIX_VERSION);
    return 0;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("Velonix");
  QApplication::setOrganizationName("Velonix");
  // The window is hidden most of the time; closing the About window must not
  // end the program. CloseProgram ends it.
  QApplication::setQuitOnLastWindowClosed(false);

  // --- platform layers ---------------------------------------------------------
  const std::filesystem::path cache_folder =
      line.cache_dir.empty() ? DefaultCacheFolder() : std::filesystem::path(line.cache_dir);
  if (const velonix::CacheFolderCheck checked = velonix::PrepareCacheFolder(cache_folder); !checked) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), checked.problem.c_str());
    // On the offscreen platform nobody could close the box.
    if (QGuiApplication::platformName() != QLatin1String("offscreen"))
      velonix::ErrorSinkQt::ShowBox(nullptr, QString::fromStdString(checked.problem));
    return 1;
  }
  std::unique_ptr<velonix::CacheStore> store;
  try {
    store = std::make_unique<velonix::CacheStore>(cache_folder);
  } catch (const std::exception& e) {
    velonix::Log(velonix::LogLevel::kError,
                 "cannot use the cache folder " + cache_folder.string() + ": " + e.what());
    return 1;
  }
  velonix::BeastInternet internet(store.get());
  velonix::RegistryFile registry;
  // Filled by the proxy, read by the engine: where each page came from.
  velonix::PageScopes page_scopes;

  // The built-in caching proxy; started once start-up has passed the
  // single-instance test, so that a second instance says so instead of
  // finding the port taken.
  velonix::CachingProxyOptions proxy_options;
  proxy_options.listen_host = line.listen_host;
  proxy_options.listen_port = line.listen_port;
  proxy_options.page_scopes = &page_scopes;
  proxy_options.sync_mode = [&registry] {
    velonix::SysRegistryModule procedures(registry, nullptr);
    return procedures.ProxyCacheMode();
  };
  // https interception: asked on the command line, else as the settings say
  // ([Proxy] InterceptHttps, for a browser the user told to trust our CA),
  // else on for the browser Velonix starts itself (it trusts only our key).
  // A value that is neither true nor false counts as unset; start-up says
  // so with the settings file's other problems.
  std::string intercept_problem;
  const std::optional<bool> intercept_setting = velonix::SettingsStore::ReadInterceptHttps(
      velonix::SettingsStore::DefaultFileName(), &intercept_problem);
  bool intercept = line.launch_browser;
  if (line.intercept_https) {
    intercept = *line.intercept_https;
  } else if (intercept_setting) {
    intercept = *intercept_setting;
  }
  if (intercept) {
    try {
      proxy_options.intercept_authority = std::make_shared<velonix::tls::CertificateAuthority>(
          velonix::tls::CertificateAuthority::DefaultFolder());
      if (proxy_options.intercept_authority->made_new() && !line.launch_browser)
        velonix::Log(velonix::LogLevel::kWarning,
                     "a new interception certificate was made (" +
                         proxy_options.intercept_authority->remade_because() +
                         "); a browser that trusted the old one must be told to trust " +
                         proxy_options.intercept_authority->CertificateFile().string());
    } catch (const std::exception& e) {
      velonix::Log(velonix::LogLevel::kWarning,
                   std::string("https interception is off: ") + e.what() +
                       ". https pages pass through the proxy untouched and are not served from the cache.");
    }
  }
  // The hosts the user keeps out are the engine's list, set once the window
  // exists and before the proxy starts.
  const velonix::ExcludedHosts* excluded = nullptr;
  proxy_options.keep_out_of_store = [&excluded](std::string_view host) {
    return excluded != nullptr && excluded->ExcludesHost(host);
  };
  // The browser prefetches the link under the pointer from the store while
  // the engine follows the pointer (the Setting tab's box, read at each page).
  const std::atomic<bool>* follow_pointer = nullptr;
  proxy_options.browser_prefetch = [&follow_pointer] {
    return follow_pointer != nullptr && follow_pointer->load();
  };
  // Made again on a free port when the asked one is taken and the browser
  // is Velonix's own (below).
  auto proxy = std::make_unique<velonix::CachingProxy>(*store, proxy_options);
  if (!proxy->InterceptionProblem().empty())
    velonix::Log(velonix::LogLevel::kWarning, proxy->InterceptionProblem());

  // --- the main window -------------------------------------------------------------
  velonix::ChosenBrowser* browser = nullptr;
  velonix::FormOptions options;
  options.arguments = args;
  options.program_path = QApplication::applicationFilePath().toStdString();
  options.internet = &internet;
  options.page_scopes = &page_scopes;
  options.registry = &registry;
  options.cache_store = store.get();
  if (!intercept_problem.empty()) options.settings_problems.push_back(intercept_problem);
  options.make_browser = [&]() -> std::unique_ptr<velonix::BrowserWindows> {
    velonix::ChosenBrowser::Options browser_options;
    // Without --browser the usual port is asked: Chromium's DevTools or
    // Firefox's BiDi, whichever answers there.
    browser_options.endpoint = line.browser_given ? line.browser : "127.0.0.1:9222";
    auto made = std::make_unique<velonix::ChosenBrowser>(browser_options);
    browser = made.get();
    return made;
  };
  options.browser_connected = [&] { return browser != nullptr && browser->Connected(); };
  // The proxy may be made again on another port: asked for each time.
  velonix::ProgramFigures figures(
      *store, [&]() -> const velonix::CachingProxy* { return proxy.get(); },
      [&]() -> const velonix::ChosenBrowser* { return browser; });
  options.figures = &figures;
  options.browser_hint = [&] {
    // The proxy's port as bound (the chosen one for --listen HOST:0).
    velonix::CommandLine bound = line;
    if (proxy->port() != 0) bound.listen_port = proxy->port();
    const std::string watched = browser ? browser->Endpoint() : line.browser;
    return "no browser answers at " + watched +
           "; Velonix keeps watching. Start one with\n"
           "  velonix --launch-browser[=chromium|firefox]\n"
           "or\n"
           "  chromium --remote-debugging-port=" +
           PortText(watched) + " --proxy-server=http://" + bound.Listen() +
           " --proxy-bypass-list='<-loopback>'\n"
           "or\n"
           "  firefox-esr --remote-debugging-port=" +
           PortText(watched) + " (and the proxy " + bound.Listen() +
           " in its network settings; then --browser 127.0.0.1:" + PortText(watched) + ")";
  };
  // The browser --launch-browser started goes with Velonix: it would be left
  // pointing at a proxy that is gone. Closed politely, it keeps its tabs for
  // the next launch.
  velonix::BrowserLaunchResult launched;
  std::filesystem::path chromium_profile;
  velonix::FirefoxLaunchResult launched_firefox;
  std::filesystem::path firefox_profile;
  options.on_shutdown = [&] {
    // Firefox keeps a BiDi session until it is ended and takes no second
    // one: the watcher's goes first, also for a browser Velonix did not start.
    if (browser) browser->Close();
    // Each is found through its own profile: the user's own browser may
    // answer on the port ours was asked for.
    const auto did_not_end = [](pid_t pid) {
      velonix::Log(velonix::LogLevel::kWarning,
                   "the browser Velonix started (process " + std::to_string(static_cast<int>(pid)) +
                       ") did not end when asked; end it yourself if it still runs");
    };
    if (launched && !velonix::CloseLaunchedBrowser(launched.pid, chromium_profile)) did_not_end(launched.pid);
    if (launched_firefox && !velonix::CloseLaunchedFirefox(launched_firefox.pid, firefox_profile))
      did_not_end(launched_firefox.pid);
    proxy->Stop();
  };
  // The purges of the last cleaning get a moment to go out; then the process
  // ends whatever is left.
  options.end_process = [&internet](int exit_code) {
    internet.WaitForPurges(std::chrono::milliseconds(2000));
    std::fflush(stdout);
    velonix::FlushLog();
    std::_Exit(exit_code);
  };

  velonix::VelonixForm form(std::move(options));
  excluded = &form.module().Excluded;
  follow_pointer = &form.module().Settings.FollowPointer;

  // Developer option: where Help reads its pages, then end.
  if (line.help_pages) {
    const velonix::HelpAddresses& help = form.Help()->Addresses();
    std::printf("folder %s\nhelp %s\nnews %s\nreadme %s\n", help.ProgramFolder.c_str(),
                help.RemoteHelpUrl.c_str(), help.RemoteNewsUrl.c_str(), help.LocalReadmeUrl.c_str());
    return 0;
  }

  if (InstallSignalPipe()) {
    auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &form, [&form] {
      char byte = 0;
      [[maybe_unused]] const auto n = ::read(signal_pipe[0], &byte, 1);
      form.FileExit_Click();
    });
  }

  if (!form.Form_Load()) return 1;

  if (velonix::ProxyStartResult started = proxy->Start(); !started) {
    const bool taken = line.listen_port != 0 && PortTaken(line.listen_host, line.listen_port);
    if (taken && line.launch_browser) {
      // The browser Velonix starts is told the proxy's port, whichever it is.
      proxy_options.listen_port = 0;
      proxy = std::make_unique<velonix::CachingProxy>(*store, proxy_options);
      started = proxy->Start();
      if (started)
        velonix::Log(velonix::LogLevel::kWarning,
                     "port " + std::to_string(line.listen_port) + " on " + line.listen_host +
                         " is taken by another program, so the proxy listens on " + proxy->ListenAddress() +
                         " instead; the browser Velonix starts is wired to it");
    }
    if (!started) {
      // Without its proxy the browser is never served what Velonix loads:
      // running on would only look as if it worked.
      std::string text;
      if (taken && !line.launch_browser) {
        text = "The proxy cannot listen on " + line.Listen() +
               ": another program uses that port. Velonix ends. Stop that program, or start Velonix on a "
               "free port with --listen " +
               (line.listen_host.find(':') != std::string::npos ? "[" + line.listen_host + "]"
                                                                : line.listen_host) +
               ":PORT and set your browser's proxy to it, or use --launch-browser, which takes a free port "
               "itself.";
      } else {
        text = "The proxy cannot start (" + started.message +
               "). Velonix ends. Choose another address with --listen 127.0.0.1:PORT.";
      }
      // The notification is up while the box waits: either may be where the
      // user looks.
      form.ProxyCannotListen(text);
      Tell(velonix::LogLevel::kError, text);
      form.CloseProgram(1);
      return 1;
    }
  }
  velonix::Log(velonix::LogLevel::kInfo,
               std::string("Velonix ") + VELONIX_VERSION + ": the proxy listens on " +
                   proxy->ListenAddress() + ", the cache folder is " + cache_folder.string() +
                   ", https interception is " + (proxy->Intercepting() ? "on" : "off"));
  // --launch-browser: a browser of its own, on a profile folder of its own,
  // wired to the address watched and to the proxy.
  if (line.launch_browser) {
    // The launched browser names the port it took once it listens; the
    // watcher moves there.
    const auto follow_launched = [&](velonix::BrowserKind kind,
                                     std::function<std::optional<std::uint16_t>()> read_port,
                                     std::function<std::string(std::uint16_t)> endpoint_of, pid_t pid,
                                     std::string name, std::filesystem::path log) {
      auto* wait = new QTimer(&app);
      wait->setInterval(200);
      const auto started = std::chrono::steady_clock::now();
      QObject::connect(
          wait, &QTimer::timeout, &app, [&, wait, kind, read_port, endpoint_of, pid, name, log, started] {
            const auto port = read_port();
            if (port && browser) {
              wait->stop();
              wait->deleteLater();
              // A bare address may already have found it there.
              if (browser->Kind() != kind || LocalBrowserPort(browser->Endpoint()) != *port)
                browser->SetEndpoint(endpoint_of(*port));
            } else if (std::chrono::steady_clock::now() - started > std::chrono::seconds(90) ||
                       velonix::LaunchedBrowserEnded(pid)) {
              wait->stop();
              wait->deleteLater();
              velonix::Log(velonix::LogLevel::kWarning,
                           "the " + name + " Velonix started does not answer (its messages are in " +
                               log.string() +
                               "). Close it and start Velonix again, or start a browser "
                               "yourself (see velonix --help).");
            }
          });
      wait->start();
    };
    const std::string kind = velonix::ChooseBrowserKind(line.launch_kind);
    const std::uint16_t proxy_port = proxy->port();
    // The profiles live apart from the cache, so that emptying it keeps the
    // browser's logins; one an earlier version kept there moves over once.
    const auto profile_named = [&](const std::string& name) {
      const std::filesystem::path home = velonix::DefaultProfileHome();
      const velonix::ProfileMove move = velonix::MoveProfileOnce(cache_folder / name, home / name);
      if (move.moved)
        velonix::Log(
            velonix::LogLevel::kNotice,
            "the browser profile moved from " + (cache_folder / name).string() + " to " + move.use.string());
      if (!move.problem.empty()) velonix::Log(velonix::LogLevel::kWarning, move.problem);
      return move.use;
    };
    std::string failure;
    if (kind == "firefox") {
      velonix::FirefoxLaunchOptions launch;
      firefox_profile = launch.profile_dir = profile_named("firefox-profile");
      launch.proxy_host = line.listen_host;
      launch.proxy_port = proxy_port;
      if (proxy->Intercepting()) {
        launch.proxy_https = true;
        launch.trust_certificate_file = proxy_options.intercept_authority->CertificateFile();
      }
      // A port the user named; else 9222 when free, else any.
      if (line.browser_given) {
        if (const auto port = LocalBrowserPort(line.browser)) {
          launch.bidi_port = *port;
        } else {
          failure = "--launch-browser needs a local browser address (--browser 127.0.0.1:PORT), not " +
                    line.browser;
        }
      }
      if (failure.empty()) {
        launched_firefox = velonix::LaunchFirefox(launch);
        if (!launched_firefox) failure = launched_firefox.message;
      }
      if (launched_firefox)
        follow_launched(
            velonix::BrowserKind::kBidi, [&] { return velonix::ReadFirefoxBidiPort(firefox_profile); },
            [](std::uint16_t port) { return "ws://127.0.0.1:" + std::to_string(port) + "/session"; },
            launched_firefox.pid, "Firefox", firefox_profile / "browser.log");
    } else {
      velonix::BrowserLaunchOptions launch;
      chromium_profile = launch.profile_dir = profile_named("chromium-profile");
      launch.proxy_host = line.listen_host;
      launch.proxy_port = proxy_port;
      if (proxy->Intercepting()) launch.trusted_spki = proxy_options.intercept_authority->SpkiSha256Base64();
      // A port the user named; else the browser takes a free one and writes
      // it into its profile, which also names this very browser at the end.
      std::optional<std::uint16_t> port = 0;
      if (line.browser_given)
        port = line.browser.starts_with("ws://") ? std::nullopt : LocalBrowserPort(line.browser);
      if (port) {
        launch.devtools_port = *port;
        launched = velonix::LaunchBrowser(launch);
        if (!launched) {
          failure = launched.message;
        } else if (*port == 0) {
          follow_launched(
              velonix::BrowserKind::kDevTools,
              [&]() -> std::optional<std::uint16_t> {
                const auto active = velonix::ReadDevToolsActivePort(chromium_profile);
                if (!active) return std::nullopt;
                return active->port;
              },
              [](std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }, launched.pid,
              "Chromium", chromium_profile / "browser.log");
        } else if (browser && !line.browser.starts_with("http://")) {
          // A bare host:port is asked until Chromium answers; say it at once.
          browser->SetEndpoint("http://127.0.0.1:" + std::to_string(*port));
        }
      } else {
        failure = "--launch-browser needs a local DevTools address (--browser http://127.0.0.1:PORT), not " +
                  line.browser;
      }
    }
    if (!failure.empty()) {
      Tell(velonix::LogLevel::kError,
           "Velonix could not start the browser: " + failure +
               ". It goes on and watches for a browser of your own: start one as velonix --help shows, or "
               "install chromium or firefox-esr, or set VELONIX_BROWSER to the browser's program.");
    } else {
      const pid_t pid = kind == "firefox" ? launched_firefox.pid : launched.pid;
      velonix::Log(velonix::LogLevel::kInfo,
                   "started " + std::string(kind == "firefox" ? "Firefox" : "Chromium") + " (process " +
                       std::to_string(static_cast<int>(pid)) + "), wired to the proxy on port " +
                       std::to_string(proxy_port));
    }
  }

  form.ShowAfterStartUp();

  if (!line.screenshot_tour.empty()) {
    const QStringList files = form.ScreenshotTour(QString::fromStdString(line.screenshot_tour));
    for (const QString& file : files) std::printf("%s\n", file.toLocal8Bit().constData());
    form.CloseProgram(files.size() == 5 ? 0 : 1);
  }

  return app.exec();
}
