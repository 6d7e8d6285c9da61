#include "support/firefox.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"

namespace velonix::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string MakeProfileDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velonix-firefox-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot create a Firefox profile folder");
  return buffer.data();
}

// A quiet browser that talks to nobody but loopback.
const std::vector<std::pair<std::string, std::string>> kPrefs = {
    {"remote.prefs.recommended", "true"},
    {"browser.shell.checkDefaultBrowser", "false"},
    {"browser.startup.homepage_override.mstone", "\"ignore\""},
    {"startup.homepage_welcome_url", "\"about:blank\""},
    {"startup.homepage_welcome_url.additional", "\"\""},
    {"browser.startup.firstrunSkipsHomepage", "true"},
    {"browser.aboutwelcome.enabled", "false"},
    {"browser.startup.page", "0"},
    {"browser.newtabpage.enabled", "false"},
    {"browser.sessionstore.resume_from_crash", "false"},
    {"toolkit.startup.max_resumed_crashes", "-1"},
    {"datareporting.policy.dataSubmissionEnabled", "false"},
    {"datareporting.healthreport.uploadEnabled", "false"},
    {"toolkit.telemetry.enabled", "false"},
    {"toolkit.telemetry.unified", "false"},
    {"toolkit.telemetry.server", "\"\""},
    {"app.update.disabledForTesting", "true"},
    {"app.update.auto", "false"},
    {"extensions.update.enabled", "false"},
    {"extensions.getAddons.cache.enabled", "false"},
    {"network.captive-portal-service.enabled", "false"},
    {"network.connectivity-service.enabled", "false"},
    {"browser.safebrowsing.malware.enabled", "false"},
    {"browser.safebrowsing.phishing.enabled", "false"},
    {"browser.safebrowsing.downloads.enabled", "false"},
    {"browser.safebrowsing.blockedURIs.enabled", "false"},
    {"services.settings.server", "\"http://127.0.0.1:9/\""},
    {"network.dns.disablePrefetch", "true"},
    {"network.prefetch-next", "false"},
    {"network.http.speculative-parallel-limit", "0"},
    {"network.trr.mode", "5"},
    // Anything but loopback goes to a port where nobody listens.
    {"network.proxy.type", "1"},
    {"network.proxy.http", "\"127.0.0.1\""},
    {"network.proxy.http_port", "9"},
    {"network.proxy.ssl", "\"127.0.0.1\""},
    {"network.proxy.ssl_port", "9"},
    {"network.proxy.no_proxies_on", "\"localhost, 127.0.0.1\""},
    {"network.proxy.allow_hijacking_localhost", "false"},
    // Test pages open tabs and close themselves.
    {"dom.disable_open_during_load", "false"},
    {"dom.allow_scripts_to_close_windows", "true"},
    {"browser.link.open_newwindow", "3"},
    {"browser.tabs.warnOnClose", "false"},
    {"browser.tabs.warnOnCloseOtherTabs", "false"},
};

// The port Firefox wrote into <profile>/WebDriverBiDiServer.json, or 0.
std::uint16_t ReadBidiPort(const std::string& profile_dir) {
  std::ifstream in(profile_dir + "/WebDriverBiDiServer.json");
  if (!in) return 0;
  const auto info = nlohmann::json::parse(in, nullptr, false);
  if (!info.is_object() || !info.contains("ws_port") || !info["ws_port"].is_number_unsigned()) return 0;
  const auto port = info["ws_port"].get<unsigned>();
  return port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> QuietFirefoxPrefs() {
  std::vector<std::pair<std::string, std::string>> quiet;
  for (const auto& pref : kPrefs)
    if (!pref.first.starts_with("network.proxy.")) quiet.push_back(pref);
  return quiet;
}

std::string HeadlessFirefox::Program() {
  if (const char* custom = std::getenv("VELONIX_FIREFOX"); custom && *custom)
    return access(custom, X_OK) == 0 ? custom : "";
  for (const char* candidate : {"/usr/bin/firefox-esr", "/usr/bin/firefox"})
    if (access(candidate, X_OK) == 0) return candidate;
  return "";
}

HeadlessFirefox::HeadlessFirefox(FirefoxOptions options) {
  if (Program().empty()) throw std::runtime_error("Firefox is not installed");
  profile_dir_ = MakeProfileDir();
  try {
    Start(options);
  } catch (...) {
    Kill();
    std::error_code ignored;
    fs::remove_all(profile_dir_, ignored);
    throw;
  }
}

void HeadlessFirefox::Start(const FirefoxOptions& options) {
  {
    std::ofstream prefs(profile_dir_ + "/user.js");
    for (const auto& [name, value] : kPrefs) prefs << "user_pref(\"" << name << "\", " << value << ");\n";
    for (const auto& [name, value] : options.prefs)
      prefs << "user_pref(\"" << name << "\", " << value << ");\n";
    if (!prefs) throw std::runtime_error("cannot write the Firefox profile's user.js");
  }
  std::vector<std::string> args = {Program(),     "--headless",
                                   "--no-remote", "--remote-debugging-port=" + std::to_string(options.port),
                                   "--profile",   profile_dir_};
  for (const auto& url : options.urls) args.push_back(url);
  if (options.urls.empty()) args.push_back("about:blank");

  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string log = profile_dir_ + "/firefox.log";

  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("cannot start Firefox (fork failed)");
  if (child == 0) {
    // Its own process group, so that Kill() takes the content processes along.
    setpgid(0, 0);
    const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
      close(fd);
    }
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in >= 0) dup2(null_in, STDIN_FILENO);
    setenv("MOZ_HEADLESS", "1", 1);
    setenv("MOZ_CRASHREPORTER_DISABLE", "1", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execv(argv[0], argv.data());
    _exit(127);
  }
  pid_ = child;
  setpgid(child, child);

  const bool up = WaitFor(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          throw std::runtime_error("Firefox exited at start; see its log in " + log);
        }
        port_ = ReadBidiPort(profile_dir_);
        if (port_ == 0 || (options.port != 0 && port_ != options.port)) return false;
        return Accepts(port_);
      },
      options.start_timeout);
  if (!up) throw std::runtime_error("Firefox's WebDriver BiDi port did not come up in time");
}

HeadlessFirefox::~HeadlessFirefox() {
  Kill();
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::error_code ec;
    fs::remove_all(profile_dir_, ec);
    if (!ec && !fs::exists(profile_dir_, ec)) break;
    std::this_thread::sleep_for(50ms);
  }
}

std::string HeadlessFirefox::Endpoint() const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/session";
}

void HeadlessFirefox::Kill() {
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool HeadlessFirefox::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

}  // namespace velonix::testing
