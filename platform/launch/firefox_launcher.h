// Starting the user's Firefox wired to this instance (--launch-browser=firefox),
// beside the Chromium launcher: a profile folder of its own (0700, apart from
// the cache: profile_home.h) whose user.js sends the browser's traffic to Velonix's proxy,
// keeps first-run pages and telemetry quiet and restores the last session;
// WebDriver BiDi on a loopback port (Firefox writes the port it took into
// WebDriverBiDiServer.json in the profile). With https interception on, the
// proxy's authority certificate goes into the profile's certificate store
// (certutil, Debian's libnss3-tools) and https goes through the proxy too.
//
// The user's own lines in user.js are kept: Velonix rewrites only the block
// between its two marker lines, at the end of the file, so that its proxy
// settings win. Closing (CloseLaunchedFirefox) asks the browser to quit over
// BiDi (browser.close), on the port it wrote into its own profile only;
// without an answer SIGTERM, then SIGKILL. browser.close
// closes the tabs one by one before Firefox quits, so Firefox's own session
// keeps none of them: the closer writes the open pages into velonix-tabs.json
// in the profile first, and the next launch without pages opens those (a
// session the user ends from Firefox's menu comes back through Firefox's own
// restore). Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velonix {

inline constexpr std::uint16_t kDefaultBidiPort = 9222;
inline constexpr const char* kUserJsBegin = "// Velonix: begin (rewritten at each launch)";
inline constexpr const char* kUserJsEnd = "// Velonix: end";

struct FirefoxLaunchOptions {
  // The browser program (a path, or a name looked up on PATH); empty:
  // VELONIX_BROWSER when it names a Firefox, else firefox-esr or firefox.
  std::string program;
  std::filesystem::path profile_dir;  // created 0700 when missing (PrepareProfileFolder)
  // 0: 9222 when it is free, else any free loopback port.
  std::uint16_t bidi_port = 0;
  std::string proxy_host = "127.0.0.1";
  std::uint16_t proxy_port = 8137;
  bool proxy_https = false;  // https too goes through the proxy (interception on)
  // The proxy's authority certificate (PEM) to trust; empty: none.
  std::filesystem::path trust_certificate_file;
  std::vector<std::pair<std::string, std::string>> extra_prefs;  // name, JavaScript value
  std::vector<std::string> extra_args;                           // before the URLs
  std::vector<std::string> urls;                                 // pages to open; none: the restored session
};

struct FirefoxLaunchResult {
  bool ok = false;
  pid_t pid = -1;
  std::string program;
  std::uint16_t bidi_port = 0;  // asked for; the one taken is in WebDriverBiDiServer.json
  std::string message;          // why it failed
  explicit operator bool() const { return ok; }
};

// `program` (or VELONIX_BROWSER when it names a Firefox) resolved on PATH,
// else firefox-esr or firefox on PATH; "" when none is found.
std::string FindFirefoxProgram(const std::string& program = "");

// True when the program's file name says Firefox (firefox, firefox-esr, ...).
bool IsFirefoxProgram(const std::string& program);

// Which browser --launch-browser starts: "chromium" or "firefox" as asked;
// with nothing asked, the kind VELONIX_BROWSER names, else the first
// installed (Chromium, then Firefox), else "chromium" (whose launch then says
// what is missing).
std::string ChooseBrowserKind(const std::string& asked);

// The user_pref lines Velonix writes into the profile's user.js.
std::vector<std::pair<std::string, std::string>> FirefoxPrefs(const FirefoxLaunchOptions& options);

// The new user.js: `old` with the Velonix block replaced by (or, when it has
// none, followed by) the block of `prefs`.
std::string MergeUserJs(const std::string& old,
                        const std::vector<std::pair<std::string, std::string>>& prefs);

// The arguments after the program name.
std::vector<std::string> FirefoxArguments(const FirefoxLaunchOptions& options, std::uint16_t bidi_port);

// The BiDi port the browser on this profile wrote, once it listens.
std::optional<std::uint16_t> ReadFirefoxBidiPort(const std::filesystem::path& profile_dir);

// Writes the profile (folder, user.js, certificate) and starts the browser;
// fails with a message when no Firefox is found, the profile cannot be
// written or the certificate cannot be added. Returns at once: the BiDi port
// appears in the profile a moment later (ReadFirefoxBidiPort).
FirefoxLaunchResult LaunchFirefox(const FirefoxLaunchOptions& options);

// The http and https pages the closer kept in the profile (at most
// kMaxKeptTabs); empty when there are none.
inline constexpr std::size_t kMaxKeptTabs = 200;
std::vector<std::string> KeptTabs(const std::filesystem::path& profile_dir);

// Ends the Firefox that LaunchFirefox started as pid on profile_dir (the
// session Velonix watched with must have ended): over BiDi on the port that
// browser wrote into its profile (ReadFirefoxBidiPort), never on one merely
// asked for, its open pages are kept on a new session, then browser.close;
// without that file or an answer SIGTERM to pid. After `polite` it is
// killed. True when it has ended.
bool CloseLaunchedFirefox(pid_t pid, const std::filesystem::path& profile_dir,
                          std::chrono::milliseconds polite = std::chrono::seconds(8));

}  // namespace velonix
