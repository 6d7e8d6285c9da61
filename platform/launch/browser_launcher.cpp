#include "platform/launch/browser_launcher.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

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
bool SendClose(const devtools::Endpoint& endpoint, const std::string& browser_path) {
  try {
    devtools::CdpConnection::Options options;
    options.connect_timeout = std::chrono::milliseconds(2000);
    devtools::CdpConnection browser(endpoint, browser_path, options);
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

std::vector<HostPort> LoopbackListenersOf(pid_t pid) {
  std::set<std::string> inodes;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    char target[64];
    const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target);
    const std::string_view link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (link.starts_with("socket:[") && link.ends_with("]")) inodes.emplace(link.substr(8, link.size() - 9));
  }
  std::vector<HostPort> found;
  if (inodes.empty()) return found;
  const auto hex = [](const std::string& text) {
    if (text.empty() || text.size() > 8 ||
        text.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos)
      throw std::invalid_argument("not hex");
    return static_cast<std::uint32_t>(std::stoul(text, nullptr, 16));
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode) ||
          state != "0A" /* LISTEN */ || !inodes.count(inode))
        continue;
      try {
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        const std::string address = local.substr(0, colon);
        const std::uint32_t port = hex(local.substr(colon + 1));
        // The kernel writes each 32-bit word as the number it holds in memory.
        char text[INET6_ADDRSTRLEN] = {};
        if (address.size() == 8) {
          in_addr v4{};
          v4.s_addr = hex(address);
          ::inet_ntop(AF_INET, &v4, text, sizeof text);
        } else if (address.size() == 32) {
          in6_addr v6{};
          for (int i = 0; i < 4; ++i) {
            const std::uint32_t word = hex(address.substr(8 * i, 8));
            std::memcpy(v6.s6_addr + 4 * i, &word, 4);
          }
          ::inet_ntop(AF_INET6, &v6, text, sizeof text);
        }
        if (port == 0 || port > 65535 || !IsLoopbackHost(text)) continue;
        found.push_back({text, static_cast<std::uint16_t>(port)});
      } catch (const std::exception&) {
      }
    }
  }
  return found;
}

namespace {

// Asks the browser pid on this profile to close; true when it was asked.
// Only that browser: its endpoint is the one it wrote into its profile
// (started with port 0), else a DevTools endpoint on a socket pid itself
// holds (a fixed port). Whatever else answers on a DevTools port may be the
// user's own browser, which took the port first.
bool AskToClose(pid_t pid, const std::filesystem::path& profile_dir) {
  if (const auto active = ReadDevToolsActivePort(profile_dir))
    return SendClose({"127.0.0.1", active->port}, active->browser_path);
  for (const HostPort& listening : LoopbackListenersOf(pid)) {
    const devtools::Endpoint endpoint{listening.host, listening.port};
    try {
      const devtools::HttpAnswer answer =
          devtools::HttpCall(endpoint, "GET", "/json/version", std::chrono::milliseconds(2000), 64 * 1024);
      if (answer.status != 200) continue;
      const auto version = nlohmann::json::parse(answer.body);
      if (SendClose(endpoint,
                    devtools::DevToolsPathOf(version.at("webSocketDebuggerUrl").get<std::string>())))
        return true;
    } catch (const std::exception&) {
      // Not its DevTools endpoint.
    }
  }
  return false;
}

std::string ErrnoText(int error) { return std::error_code(error, std::generic_category()).message(); }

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
  result.message = PrepareProfileFolder(options.profile_dir);
  if (!result.message.empty()) return result;
  // An earlier run's endpoint would name a browser that is gone, or the port
  // someone else has taken since.
  std::error_code ec;
  std::filesystem::remove(options.profile_dir / "DevToolsActivePort", ec);
  return StartBrowserProcess(result.program, BrowserArguments(options, ::geteuid() == 0),
                             options.profile_dir / "browser.log");
}

std::string PrepareProfileFolder(const std::filesystem::path& dir) {
  const std::string name = dir.string();
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return "cannot create the browser profile folder " + name + ": " + ec.message();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return "cannot create the browser profile folder " + name + ": " + ErrnoText(errno);
  // Opened without following a link, so that the checks and the chmod below
  // are about this very folder.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return "the browser profile folder " + name +
             " is a symbolic link; it holds cookies and history, so Velonix uses only a folder of its own "
             "there (remove the link)";
    if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
      return "the browser profile folder " + name + " is not a folder";
    return "cannot open the browser profile folder " + name + ": " + ErrnoText(error);
  }
  std::string problem;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    problem = "cannot read the browser profile folder " + name + ": " + ErrnoText(errno);
  } else if (st.st_uid != ::geteuid()) {
    problem = "the browser profile folder " + name + " belongs to another user (uid " +
              std::to_string(st.st_uid) + "); Velonix uses only a folder of its own there";
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    problem = "cannot make the browser profile folder " + name + " private (0700): " + ErrnoText(errno);
  }
  ::close(fd);
  return problem;
}

int OpenLogFile(const std::filesystem::path& file, bool truncate) {
  // O_NONBLOCK: a FIFO planted there must not hang the open.
  const int fd = ::open(
      file.c_str(),
      O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (truncate ? O_TRUNC : O_APPEND), 0600);
  if (fd < 0) return -1;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) ||
             ::fcntl(fd, F_SETFL, truncate ? 0 : O_APPEND) != 0) {
    error = errno;
  }
  if (error != 0) {
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::optional<ActiveDevTools> ReadDevToolsActivePort(const std::filesystem::path& profile_dir) {
  std::ifstream in(profile_dir / "DevToolsActivePort");
  std::string port_line;
  std::string path;
  if (!std::getline(in, port_line) || !std::getline(in, path)) return std::nullopt;
  if (port_line.empty() || port_line.size() > 5 ||
      port_line.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long port = std::stoul(port_line);
  if (port == 0 || port > 65535) return std::nullopt;
  constexpr std::string_view kBrowserPath = "/devtools/browser/";
  if (!path.starts_with(kBrowserPath) || path.size() == kBrowserPath.size() || path.size() > 200 ||
      path.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-",
                             kBrowserPath.size()) != std::string::npos)
    return std::nullopt;
  return ActiveDevTools{static_cast<std::uint16_t>(port), path};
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
  // Opened here, not in the child: a link planted there is an error, and no
  // other thread's child inherits the descriptor.
  const int log = OpenLogFile(log_file);
  if (log < 0) {
    result.message = "cannot open the browser log " + log_file.string() + ": " + ErrnoText(errno);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    return result;
  }
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, log, STDERR_FILENO);
  // Nothing else of ours: a browser that outlives Velonix must not keep the
  // proxy's listening socket (or any other) open.
  posix_spawn_file_actions_addclosefrom_np(&files, STDERR_FILENO + 1);
  // A session of its own: a Ctrl+C for Velonix does not close the browser.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int error = ::posix_spawn(&pid, result.program.c_str(), &files, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attributes);
  ::close(log);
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

bool CloseLaunchedBrowser(pid_t pid, const std::filesystem::path& profile_dir,
                          std::chrono::milliseconds polite) {
  return EndLaunchedBrowser(
      pid, [pid, &profile_dir] { return AskToClose(pid, profile_dir); }, polite);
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
