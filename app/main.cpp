// Velonix: loads the links of the pages open in Chromium ahead of the user
// into a cache store that the browser shares through a caching proxy.
//
// main parses the command line, builds the platform layers (cache store,
// internet layer, proxy, browser layer), creates the main window and runs its
// start-up; SIGTERM and SIGINT close the program as File > Exit does.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFileInfo>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/error_sink_qt.h"
#include "app/help_pages_qt.h"
#include "app/velonix_form_qt.h"
#include "platform/devtools/devtools_browser.h"
#include "platform/http/beast_internet.h"
#include "platform/proxy/browser_launcher.h"
#include "platform/proxy/caching_proxy.h"
#include "platform/registry/registry_file.h"
#include "platform/store/cache_store.h"
#include "platform/tls/certificate_authority.h"
#include "platform/tls/tls_client.h"
#include "settings/registry_procedures.h"
#include "settings/settings_store_qt.h"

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

std::string DevToolsPort(const std::string& endpoint) {
  const auto colon = endpoint.rfind(':');
  if (colon == std::string::npos || colon < 6) return "9222";
  std::string port = endpoint.substr(colon + 1);
  while (!port.empty() && port.back() == '/') port.pop_back();
  return port.empty() ? "9222" : port;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const velonix::CommandLine line = velonix::ParseCommandLine(args);
  const std::string program = std::filesystem::path(argv[0]).filename().string();
  if (!line.error.empty()) {
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", program.c_str(), line.error.c_str(), program.c_str());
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
  std::unique_ptr<velonix::CacheStore> store;
  try {
    store = std::make_unique<velonix::CacheStore>(cache_folder);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: cannot use the cache folder %s: %s\n", program.c_str(), cache_folder.c_str(),
                 e.what());
    return 1;
  }
  velonix::BeastInternet internet(store.get());
  velonix::RegistryFile registry;

  // The built-in caching proxy; started once start-up has passed the
  // single-instance test, so that a second instance says so instead of
  // finding the port taken.
  velonix::CachingProxyOptions proxy_options;
  proxy_options.listen_host = line.listen_host;
  proxy_options.listen_port = line.listen_port;
  proxy_options.sync_mode = [&registry] {
    velonix::SysRegistryModule procedures(registry, nullptr);
    return procedures.ProxyCacheMode();
  };
  // https interception: asked on the command line, else as the settings say
  // ([Proxy] InterceptHttps, for a browser the user told to trust our CA),
  // else on for the browser Velonix starts itself (it trusts only our key).
  bool intercept = line.launch_browser;
  if (line.intercept_https) {
    intercept = *line.intercept_https;
  } else {
    const QVariant setting = QSettings(velonix::SettingsStore::DefaultFileName(), QSettings::IniFormat)
                                 .value(QStringLiteral("Proxy/InterceptHttps"));
    if (setting.isValid()) {
      const QString text = setting.toString().trimmed().toLower();
      intercept = text == QStringLiteral("true") || text == QStringLiteral("on") ||
                  text == QStringLiteral("yes") || text == QStringLiteral("1");
    }
  }
  if (intercept) {
    try {
      proxy_options.intercept_authority = std::make_shared<velonix::tls::CertificateAuthority>(
          velonix::tls::CertificateAuthority::DefaultFolder());
      if (proxy_options.intercept_authority->made_new() && !line.launch_browser)
        std::fprintf(stderr,
                     "%s: a new interception certificate was made (%s); a browser that trusted the old one "
                     "must be told to trust %s\n",
                     program.c_str(), proxy_options.intercept_authority->remade_because().c_str(),
                     proxy_options.intercept_authority->CertificateFile().c_str());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: https interception is off: %s\n", program.c_str(), e.what());
    }
  }
  velonix::CachingProxy proxy(*store, proxy_options);
  if (!proxy.InterceptionProblem().empty())
    std::fprintf(stderr, "%s: %s\n", program.c_str(), proxy.InterceptionProblem().c_str());

  // --- the main window -------------------------------------------------------------
  velonix::devtools::DevToolsBrowser* browser = nullptr;
  velonix::FormOptions options;
  options.arguments = args;
  options.program_path = QApplication::applicationFilePath().toStdString();
  options.internet = &internet;
  options.registry = &registry;
  options.make_browser = [&]() -> std::unique_ptr<velonix::BrowserWindows> {
    velonix::devtools::DevToolsBrowser::Options browser_options;
    browser_options.endpoint = line.browser;
    auto made = std::make_unique<velonix::devtools::DevToolsBrowser>(browser_options);
    browser = made.get();
    return made;
  };
  options.browser_connected = [&] { return browser != nullptr && browser->Connected(); };
  options.browser_hint = [&] {
    // The proxy's port as bound (the chosen one for --listen HOST:0).
    velonix::CommandLine bound = line;
    if (proxy.port() != 0) bound.listen_port = proxy.port();
    return "velonix: no browser answers at " + line.browser +
           "; Velonix keeps watching. Start one with\n"
           "  velonix --launch-browser\n"
           "or\n"
           "  chromium --remote-debugging-port=" +
           DevToolsPort(line.browser) + " --proxy-server=http://" + bound.Listen() +
           " --proxy-bypass-list='<-loopback>'";
  };
  // The browser --launch-browser started goes with Velonix: it would be left
  // pointing at a proxy that is gone. Closed politely, it keeps its tabs for
  // the next launch.
  velonix::BrowserLaunchResult launched;
  std::uint16_t launched_devtools_port = 0;
  options.on_shutdown = [&] {
    if (launched && !velonix::CloseLaunchedBrowser(launched.pid, launched_devtools_port))
      std::fprintf(stderr, "%s: the browser it started (process %d) did not end\n", program.c_str(),
                   static_cast<int>(launched.pid));
    proxy.Stop();
  };
  // The purges of the last cleaning get a moment to go out; then the process
  // ends whatever is left.
  options.end_process = [&internet](int exit_code) {
    internet.WaitForPurges(std::chrono::milliseconds(2000));
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(exit_code);
  };

  velonix::VelonixForm form(std::move(options));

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

  if (const velonix::ProxyStartResult started = proxy.Start(); !started) {
    // Prefetching still fills the store; the browser cannot share it until
    // the address is free, so say so plainly.
    const std::string text = "Error '" + started.message + "' in start proxy function";
    std::fprintf(stderr, "%s: %s\n", program.c_str(), text.c_str());
    velonix::ErrorSinkQt::ShowBox(nullptr, QString::fromStdString(text));
  }
  // --launch-browser: a Chromium of its own, on a profile folder of its own,
  // wired to the DevTools address watched and to the proxy.
  if (line.launch_browser) {
    velonix::BrowserLaunchOptions launch;
    launch.profile_dir = cache_folder / "chromium-profile";
    launch.proxy_host = line.listen_host;
    launch.proxy_port = proxy.Running() ? proxy.port() : line.listen_port;
    if (proxy.Intercepting()) launch.trusted_spki = proxy_options.intercept_authority->SpkiSha256Base64();
    std::string failure;
    if (const auto port = velonix::LocalDevToolsPort(line.browser)) {
      launch.devtools_port = *port;
      launched = velonix::LaunchBrowser(launch);
      if (launched) {
        launched_devtools_port = launch.devtools_port;
      } else {
        failure = launched.message;
      }
    } else {
      failure = "--launch-browser needs a local DevTools address (--browser http://127.0.0.1:PORT), not " +
                line.browser;
    }
    if (!failure.empty()) {
      const std::string text = "Error '" + failure + "' in launch browser function";
      std::fprintf(stderr, "%s: %s\n", program.c_str(), text.c_str());
      velonix::ErrorSinkQt::ShowBox(nullptr, QString::fromStdString(text));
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
