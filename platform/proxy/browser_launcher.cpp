#include "platform/proxy/browser_launcher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/devtools/cdp_connection.h"
#include "platform/devtools/devtools_http.h"
#include "platform/net_address.h"

extern char** environ;

namespace velonix {
namespace {

bool IsExecutableFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string OnPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return IsExecutableFile(name) ? name : "";
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry means the current folder; a browser is not taken from there.
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (IsExecutableFile(candidate)) return candidate.string();
  }
  return "";
}

// The browsers started here and not yet reaped, and those reaped. Never
// destroyed: the detached reapers may outlive main.
struct Children {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<pid_t> running;
  std::set<pid_t> ended;
};

Children& Launched() {
  static auto* children = new Children;
  return *children;
}

bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Waits up to `timeout` for the browser to end; true when it has.
bool WaitEnded(pid_t pid, std::chrono::milliseconds timeout) {
  Children& children = Launched();
  std::unique_lock lock(children.mutex);
  if (children.running.count(pid)) {
    return children.changed.wait_for(lock, timeout, [&] { return children.running.count(pid) == 0; });
  }
  if (children.ended.count(pid)) return true;
  lock.unlock();
  // Not one of ours: all that can be done is to look.
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!Gone(pid)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// Browser.close over the browser's own WebSocket endpoint; true when it was
// asked (it may close the connection before it answers).
bool AskToClose(std::uint16_t devtools_port) {
  try {
    const devtools::Endpoint endpoint{"127.0.0.1", devtools_port};
    const devtools::HttpAnswer answer =
        devtools::HttpCall(endpoint, "GET", "/json/version", std::chrono::milliseconds(2000), 64 * 1024);
    if (answer.status != 200) return false;
    const auto version = nlohmann::json::parse(answer.body);
    const std::string path = devtools::DevToolsPathOf(version.at("webSocketDebuggerUrl").get<std::string>());
    devtools::CdpConnection browser(endpoint, path);
    try {
      browser.Call("Browser.close", nlohmann::json::object(), {}, std::chrono::milliseconds(2000));
    } catch (const std::exception&) {
      // Closing first and answering never is an answer too.
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string FindBrowserProgram(const std::string& program) {
  std::string wanted = program;
  if (wanted.empty()) {
    if (const char* env = std::getenv("VELONIX_BROWSER"); env && *env) wanted = env;
  }
  if (!wanted.empty()) return OnPath(wanted);
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    std::string found = OnPath(name);
    if (!found.empty()) return found;
  }
  return "";
}

std::optional<std::uint16_t> LocalDevToolsPort(const std::string& endpoint) {
  constexpr std::string_view kScheme = "http://";
  std::string_view text = endpoint;
  if (text.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  text.remove_prefix(kScheme.size());
  text = text.substr(0, text.find('/'));
  const auto where = ParseHostPort(text, 0);
  if (!where || !IsLoopbackHost(where->host)) return std::nullopt;
  return where->port;
}

std::vector<std::string> BrowserArguments(const BrowserLaunchOptions& options, bool as_root) {
  const std::string proxy_host = BracketedHost(options.proxy_host);
  std::vector<std::string> args = {
      "--remote-debugging-port=" + std::to_string(options.devtools_port),
      "--user-data-dir=" + options.profile_dir.string(),
      "--proxy-server=http://" + proxy_host + ":" + std::to_string(options.proxy_port),
      "--proxy-bypass-list=<-loopback>",
      "--no-first-run",
      "--no-default-browser-check",
      // What Velonix closed at its exit comes back with the next launch.
      "--restore-last-session",
  };
  // Only this profile trusts the proxy's certificates, and only that key.
  if (!options.trusted_spki.empty())
    args.push_back("--ignore-certificate-errors-spki-list=" + options.trusted_spki);
  // Chromium refuses to run as root with its sandbox on.
  if (as_root) args.push_back("--no-sandbox");
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  args.insert(args.end(), options.urls.begin(), options.urls.end());
  return args;
}

BrowserLaunchResult LaunchBrowser(const BrowserLaunchOptions& options) {
  BrowserLaunchResult result;
  result.program = FindBrowserProgram(options.program);
  if (result.program.empty()) {
    result.message = options.program.empty()
                         ? "no Chromium found on PATH (chromium, chromium-browser, google-chrome); set "
                           "VELONIX_BROWSER to the browser program"
                         : "the browser program \"" + options.program + "\" was not found";
    return result;
  }
  std::error_code ec;
  std::filesystem::create_directories(options.profile_dir, ec);
  if (ec) {
    result.message =
        "cannot create the browser profile folder " + options.profile_dir.string() + ": " + ec.message();
    return result;
  }
  return StartBrowserProcess(result.program, BrowserArguments(options, ::geteuid() == 0),
                             options.profile_dir / "browser.log");
}

BrowserLaunchResult StartBrowserProcess(const std::string& program, const std::vector<std::string>& arguments,
                                        const std::filesystem::path& log_file) {
  BrowserLaunchResult result;
  result.program = program;
  std::vector<std::string> args = arguments;
  args.insert(args.begin(), result.program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t files;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&files);
  posix_spawnattr_init(&attributes);
  const std::string log = log_file.string();
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&files, STDOUT_FILENO, STDERR_FILENO);
  // Nothing else of ours: a browser that outlives Velonix must not keep the
  // proxy's listening socket (or any other) open.
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
  // A session of its own: a Ctrl+C for Velonix does not close the browser.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, result.program.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    result.message = "cannot start " + result.program + ": " + std::strerror(error);
    return result;
  }
  {
    std::lock_guard lock(Launched().mutex);
    Launched().running.insert(pid);
    Launched().ended.erase(pid);
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    Children& children = Launched();
    std::lock_guard lock(children.mutex);
    children.running.erase(pid);
    children.ended.insert(pid);
    children.changed.notify_all();
  }).detach();
  result.ok = true;
  result.pid = pid;
  return result;
}

}  // namespace velonix

namespace velonix {

bool LaunchedBrowserEnded(pid_t pid) { return pid <= 0 || WaitEnded(pid, std::chrono::milliseconds(0)); }

bool CloseLaunchedBrowser(pid_t pid, std::uint16_t devtools_port, std::chrono::milliseconds polite) {
  return EndLaunchedBrowser(
      pid, [devtools_port] { return AskToClose(devtools_port); }, polite);
}

bool EndLaunchedBrowser(pid_t pid, const std::function<bool()>& ask_to_close,
                        std::chrono::milliseconds polite) {
  if (LaunchedBrowserEnded(pid)) return true;
  const bool asked = ask_to_close && ask_to_close();
  // SIGTERM also lets Chromium close as from its menu, session saved.
  if (!asked) ::kill(pid, SIGTERM);
  if (WaitEnded(pid, polite)) return true;
  if (asked) {
    ::kill(pid, SIGTERM);
    if (WaitEnded(pid, std::chrono::milliseconds(1000))) return true;
  }
  // Its process group: the browser's helpers go with it.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  return WaitEnded(pid, std::chrono::milliseconds(2000));
}

}  // namespace velonix
