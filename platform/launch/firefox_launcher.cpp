/*
 * Prepares a Firefox profile, starts the browser on it and later closes it with its open pages
 * kept. LaunchFirefox resolves the program, merges the prefs into user.js, brings the certificate
 * store in line, picks a BiDi port and spawns, in that order; a failing step returns early with ok
 * false and a message. CloseLaunchedFirefox finds the browser through the port file, saves its
 * tabs and asks it to quit, then leaves the rest to EndLaunchedBrowser. The two share no memory,
 * only files in the profile folder: WebDriverBiDiServer.json for the port, velonix-tabs.json for
 * the pages.
 */
#include "platform/launch/firefox_launcher.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/bidi/bidi_connection.h"
#include "platform/launch/browser_launcher.h"

extern char** environ;

namespace velonix {
namespace {

namespace fs = std::filesystem;

// A JavaScript string literal.
std::string Quoted(const std::string& text) {
  // JSON escaping also holds for JavaScript: a"b becomes "a\"b", and a newline becomes \n, so one
  // pref stays on one line of user.js. The replace handler puts U+FFFD where bytes are not valid
  // UTF-8; the default handler would throw.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Tests by binding and closing again, so the answer holds only for that moment. When no socket can
// be made the port counts as taken, which sends LaunchFirefox to port 0.
bool PortFree(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// Runs certutil with args, its output into log; its exit status, or -1 when
// it could not be started.
int RunCertutil(const std::string& program, std::vector<std::string> args, const fs::path& log) {
  // The program becomes argv[0]. It must go in before the pointers are collected below, since the
  // insert may move the strings; args is a copy of our own, so its buffers stay valid through the
  // spawn.
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // As the browser's log: never through a link.
  const int log_fd = OpenLogFile(log, true);
  if (log_fd < 0) return -1;
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  // With /dev/null as input, a certutil that asks a question reads end of file instead of waiting
  // on the terminal.
  posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&files, log_fd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files, log_fd, STDERR_FILENO);
  pid_t pid = -1;
  // posix_spawn takes the program as a path and does no PATH search, so the caller resolves the
  // name first.
  const int error = ::posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  ::close(log_fd);
  if (error != 0) return -1;
  int status = 0;
  // A signal handled by this process may interrupt the wait; without the retry the child would be
  // left unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing or unreadable file gives "", so a first launch merges its prefs into an empty user.js.
std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The profile's certificate store trusts Velonix's authority exactly while
// interception is on: an old authority, or one no longer needed, goes.
bool UpdateTrust(const FirefoxLaunchOptions& options, std::string* message) {
  const fs::path& dir = options.profile_dir;
  // The sql: prefix selects NSS's SQLite store, whose certificate file is the cert9.db looked for
  // below.
  const std::string db = "sql:" + dir.string();
  const fs::path log = dir / "certutil.log";
  const bool wanted = !options.trust_certificate_file.empty();
  const std::string certutil = FindBrowserProgram("certutil");
  std::error_code ec;
  const bool has_db = fs::exists(dir / "cert9.db", ec);
  if (certutil.empty()) {
    // Without certutil a launch that needs no certificate still goes on; only one with
    // interception fails here.
    if (!wanted) return true;
    *message =
        "certutil was not found (Debian package libnss3-tools); it puts Velonix's certificate into the "
        "Firefox profile";
    return false;
  }
  // Old entries go before the new certificate is even looked at, so a changed authority does not
  // stay beside its successor. certutil fails once the nickname is gone, which ends the loop: two
  // entries take three runs, 0, 0 and then an error.
  if (has_db) {
    // Deleting until none is left: a nickname may be there more than once.
    for (int i = 0; i < 8 && RunCertutil(certutil, {"-D", "-d", db, "-n", "Velonix"}, log) == 0; ++i) {
    }
  }
  if (!wanted) return true;
  if (!fs::is_regular_file(options.trust_certificate_file, ec)) {
    *message = "the certificate file " + options.trust_certificate_file.string() + " does not exist";
    return false;
  }
  // has_db was read before anything was written, so only a profile without a store gets a new one.
  // The empty password keeps certutil from asking for one.
  if (!has_db && RunCertutil(certutil, {"-N", "-d", db, "--empty-password"}, log) != 0) {
    *message = "certutil cannot create the profile's certificate store: " + ReadText(log);
    return false;
  }
  // The three trust fields are TLS, email and code signing: C in the first trusts the authority to
  // issue server certificates, and the other two grant nothing.
  if (RunCertutil(
          certutil,
          {"-A", "-d", db, "-n", "Velonix", "-t", "C,,", "-i", options.trust_certificate_file.string()},
          log) != 0) {
    *message = "certutil cannot add Velonix's certificate to the Firefox profile: " + ReadText(log);
    return false;
  }
  return true;
}

}  // namespace

// Only the last path component counts, and case matters: /opt/firefox/chrome is no Firefox,
// /usr/bin/firefox-esr is one.
bool IsFirefoxProgram(const std::string& program) {
  return fs::path(program).filename().string().find("firefox") != std::string::npos;
}

// An explicit program, or a VELONIX_BROWSER that names a Firefox, is final: when it is not found
// the result is empty, with no fall back to the names below. A VELONIX_BROWSER naming another
// browser is passed over.
std::string FindFirefoxProgram(const std::string& program) {
  if (!program.empty()) return FindBrowserProgram(program);
  if (const char* env = std::getenv("VELONIX_BROWSER"); env && *env && IsFirefoxProgram(env))
    return FindBrowserProgram(env);
  for (const char* name : {"firefox-esr", "firefox"}) {
    std::string found = FindBrowserProgram(name);
    if (!found.empty()) return found;
  }
  return "";
}

// A kind asked for is returned unchecked, and a set VELONIX_BROWSER decides by its name alone,
// without a look at whether that program exists.
std::string ChooseBrowserKind(const std::string& asked) {
  if (!asked.empty()) return asked;
  if (const char* env = std::getenv("VELONIX_BROWSER"); env && *env)
    return IsFirefoxProgram(env) ? "firefox" : "chromium";
  if (!FindBrowserProgram().empty()) return "chromium";
  if (!FindFirefoxProgram().empty()) return "firefox";
  return "chromium";
}

std::vector<std::pair<std::string, std::string>> FirefoxPrefs(const FirefoxLaunchOptions& options) {
  const std::string host = Quoted(options.proxy_host);
  const std::string port = std::to_string(options.proxy_port);
  // The caller's prefs come first and ours after them: Firefox runs user.js from top to bottom and
  // the last value for a name wins, so extra_prefs cannot undo the proxy settings. Values are
  // JavaScript source, so strings need their quotes and numbers do not. With port 8137 and
  // proxy_https false, http_port is 8137 while ssl is "" and ssl_port 0, which leaves https
  // direct.
  std::vector<std::pair<std::string, std::string>> prefs = options.extra_prefs;
  const std::vector<std::pair<std::string, std::string>> ours = {
      // Every request through the proxy, loopback pages too (as Chromium's
      // <-loopback>): the user's local pages are prefetched like any other.
      {"network.proxy.type", "1"},
      {"network.proxy.http", host},
      {"network.proxy.http_port", port},
      {"network.proxy.share_proxy_settings", "false"},
      {"network.proxy.ssl", options.proxy_https ? host : "\"\""},
      {"network.proxy.ssl_port", options.proxy_https ? port : "0"},
      {"network.proxy.no_proxies_on", "\"\""},
      {"network.proxy.allow_hijacking_localhost", "true"},
      // The tabs open when Velonix closed it come back.
      {"browser.startup.page", "3"},
      // No first-run pages, default-browser question or telemetry.
      {"browser.shell.checkDefaultBrowser", "false"},
      {"browser.startup.homepage_override.mstone", "\"ignore\""},
      {"startup.homepage_welcome_url", "\"\""},
      {"startup.homepage_welcome_url.additional", "\"\""},
      {"browser.aboutwelcome.enabled", "false"},
      {"datareporting.policy.dataSubmissionEnabled", "false"},
      {"datareporting.healthreport.uploadEnabled", "false"},
      {"toolkit.telemetry.enabled", "false"},
      {"toolkit.telemetry.unified", "false"},
      {"toolkit.telemetry.archive.enabled", "false"},
      // An everyday browser, not a test one: the remote agent keeps its
      // automation settings to itself.
      {"remote.prefs.recommended", "false"},
  };
  prefs.insert(prefs.end(), ours.begin(), ours.end());
  return prefs;
}

// Moves the block to the end whatever its old place: lines A, begin, x, end, B give A, B and then
// the new block. Merging the same prefs again yields the same text, so the file does not grow with
// each launch.
std::string MergeUserJs(const std::string& old,
                        const std::vector<std::pair<std::string, std::string>>& prefs) {
  std::string kept;
  std::istringstream in(old);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    // The begin marker is tested before the line is kept and the end marker after it, so both
    // marker lines drop out with the block; swapping the tests would leave one behind at every
    // launch.
    if (line == kUserJsBegin) inside = true;
    if (!inside) kept += line + "\n";
    if (line == kUserJsEnd) inside = false;
  }
  std::string text = kept + kUserJsBegin + "\n";
  for (const auto& [name, value] : prefs) text += "user_pref(" + Quoted(name) + ", " + value + ");\n";
  return text + kUserJsEnd + "\n";
}

std::vector<std::string> FirefoxArguments(const FirefoxLaunchOptions& options, std::uint16_t bidi_port) {
  std::vector<std::string> args = {"--remote-debugging-port=" + std::to_string(bidi_port), "--profile",
                                   options.profile_dir.string()};
  // Extra arguments stand before the pages, so an option among them is not separated from its
  // value by a URL.
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  args.insert(args.end(), options.urls.begin(), options.urls.end());
  return args;
}

std::optional<std::uint16_t> ReadFirefoxBidiPort(const fs::path& profile_dir) {
  std::ifstream in(profile_dir / "WebDriverBiDiServer.json");
  if (!in) return std::nullopt;
  // With exceptions off, broken or half-written JSON gives a discarded value, which is no object
  // and so ends as nullopt. A caller waiting for the port can simply ask again.
  const auto info = nlohmann::json::parse(in, nullptr, false);
  if (!info.is_object() || !info.contains("ws_port") || !info["ws_port"].is_number_unsigned())
    return std::nullopt;
  const auto port = info["ws_port"].get<unsigned>();
  // The range is tested before narrowing, since the cast would wrap: 70000 would turn into 4464.
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

FirefoxLaunchResult LaunchFirefox(const FirefoxLaunchOptions& options) {
  FirefoxLaunchResult result;
  result.program = FindFirefoxProgram(options.program);
  if (result.program.empty()) {
    result.message =
        options.program.empty()
            ? "no Firefox found on PATH (firefox-esr, firefox); set VELONIX_BROWSER to the browser "
              "program"
            : "the browser program \"" + options.program + "\" was not found";
    return result;
  }
  const fs::path& dir = options.profile_dir;
  // Comes before everything that writes into the profile: user.js, the certificate store and the
  // logs all need the folder.
  result.message = PrepareProfileFolder(dir);
  if (!result.message.empty()) return result;
  std::error_code ec;
  {
    const fs::path user_js = dir / "user.js";
    const std::string text = MergeUserJs(ReadText(user_js), FirefoxPrefs(options));
    // The new text is written beside user.js, in the same folder, so that the rename stays on one
    // file system.
    const fs::path temporary = dir / "user.js.new";
    std::ofstream out(temporary, std::ios::trunc);
    out << text;
    out.close();
    fs::rename(temporary, user_js, ec);
    if (!out || ec) {
      result.message = "cannot write " + user_js.string();
      return result;
    }
  }
  if (!UpdateTrust(options, &result.message)) return result;
  // The port file of an earlier run would name a port nobody listens on.
  fs::remove(dir / "WebDriverBiDiServer.json", ec);

  // An explicit port is passed on untested. Otherwise 9222 is tried, and when it is taken 0 lets
  // Firefox pick, so result.bidi_port may be 0 on a successful launch.
  result.bidi_port = options.bidi_port != 0       ? options.bidi_port
                     : PortFree(kDefaultBidiPort) ? kDefaultBidiPort
                                                  : 0;
  FirefoxLaunchOptions effective = options;
  // Read before the file is removed below, so a kept list serves one launch; a launch with pages
  // of its own drops the list unread.
  if (effective.urls.empty()) effective.urls = KeptTabs(dir);
  fs::remove(dir / "velonix-tabs.json", ec);
  const BrowserLaunchResult started =
      StartBrowserProcess(result.program, FirefoxArguments(effective, result.bidi_port), dir / "browser.log");
  result.ok = started.ok;
  result.pid = started.pid;
  result.message = started.message;
  return result;
}

std::vector<std::string> KeptTabs(const fs::path& profile_dir) {
  std::vector<std::string> urls;
  std::ifstream in(profile_dir / "velonix-tabs.json");
  if (!in) return urls;
  const auto kept = nlohmann::json::parse(in, nullptr, false);
  if (!kept.is_array()) return urls;
  for (const auto& url : kept) {
    // Counts accepted pages only: entries of another type or scheme do not use up the limit.
    if (urls.size() >= kMaxKeptTabs) break;
    if (!url.is_string()) continue;
    const std::string text = url.get<std::string>();
    // Only pages: nothing that the browser could read as an option.
    if (text.starts_with("http://") || text.starts_with("https://")) urls.push_back(text);
  }
  return urls;
}

// ask returns true once a session was opened and the close request tried, false when the browser
// could not be reached that way; EndLaunchedBrowser gets that answer together with pid and polite.
bool CloseLaunchedFirefox(pid_t pid, const fs::path& profile_dir, std::chrono::milliseconds polite) {
  const auto ask = [&profile_dir] {
    // Only the port this browser wrote into its own profile: the one it was
    // asked for may be held by the user's own Firefox, ours then having none.
    const auto bidi_port = ReadFirefoxBidiPort(profile_dir);
    if (!bidi_port) return false;
    bidi::BidiConnection::Options connection_options;
    connection_options.connect_timeout = std::chrono::milliseconds(2000);
    connection_options.call_timeout = std::chrono::milliseconds(3000);
    // The watcher has just ended its session, but a busy Firefox may not
    // have let go of it yet, and it takes only one: a refused session.new
    // is asked again for a moment. Something that is no BiDi endpoint is not.
    std::unique_ptr<bidi::BidiConnection> connection;
    // The deadline is looked at only after a refused session.new, so an attempt begun shortly
    // before the four seconds are over still runs to its own timeouts.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (true) {
      try {
        connection = std::make_unique<bidi::BidiConnection>(
            bidi::Endpoint{"127.0.0.1", *bidi_port, "/session"}, connection_options);
      } catch (const std::exception&) {
        return false;
      }
      try {
        connection->Call("session.new", {{"capabilities", nlohmann::json::object()}});
        break;
      } catch (const std::exception&) {
        // The refused connection is dropped before the pause, so each new try starts on a fresh
        // one.
        connection.reset();
        if (std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    bidi::BidiConnection& browser = *connection;
    try {
      try {
        // Depth 0 returns the top-level contexts, the tabs, without their frames. This must come
        // before browser.close, after which there is nothing left to list.
        const auto tree = browser.Call("browsingContext.getTree", {{"maxDepth", 0}});
        nlohmann::json urls = nlohmann::json::array();
        for (const auto& context : tree.at("contexts")) {
          const std::string url = context.value("url", "");
          if ((url.starts_with("http://") || url.starts_with("https://")) && urls.size() < kMaxKeptTabs)
            urls.push_back(url);
        }
        const fs::path temporary = profile_dir / "velonix-tabs.json.new";
        std::ofstream out(temporary, std::ios::trunc);
        out << urls.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        out.close();
        std::error_code ec;
        // Renamed only when the write and the close succeeded, so a cut-off list does not get the
        // name that KeptTabs reads.
        if (out) fs::rename(temporary, profile_dir / "velonix-tabs.json", ec);
      } catch (const std::exception&) {
        // Closing matters more than the tabs.
      }
      try {
        browser.Call("browser.close");
      } catch (const std::exception&) {
        // It may quit before it answers.
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  };
  return EndLaunchedBrowser(pid, ask, polite);
}

}  // namespace velonix
