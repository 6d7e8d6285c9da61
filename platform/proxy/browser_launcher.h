// Starting the user's Chromium wired to this instance (--launch-browser): its
// DevTools port is the one Velonix watches, its proxy is Velonix's built-in
// proxy, and it runs on a profile folder of its own under the cache folder,
// so the user's everyday profile is never touched.
//
// The browser is started directly from an argument vector (no shell), in a
// session of its own so that a Ctrl+C for Velonix does not reach it; its
// output goes to a log file in the profile folder. When Velonix ends it
// closes the browser it started (CloseLaunchedBrowser), politely so that the
// browser keeps its session, and the next launch restores those tabs
// (--restore-last-session). Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velonix {

struct BrowserLaunchOptions {
  // The browser program (a path, or a name looked up on PATH); empty: the
  // VELONIX_BROWSER environment variable, else chromium, chromium-browser,
  // google-chrome or google-chrome-stable on PATH.
  std::string program;
  std::filesystem::path profile_dir;  // created when missing
  std::uint16_t devtools_port = 9222;
  std::string proxy_host = "127.0.0.1";
  std::uint16_t proxy_port = 8137;
  // Base64 SHA-256 of the key the proxy's intercepting certificates carry:
  // this browser, on its own profile, accepts them. Empty: none.
  std::string trusted_spki;
  std::vector<std::string> extra_args;  // before the URLs
  std::vector<std::string> urls;        // pages to open; none: the browser's start page
};

struct BrowserLaunchResult {
  bool ok = false;
  pid_t pid = -1;
  std::string program;  // what was started
  std::string message;  // why it failed
  explicit operator bool() const { return ok; }
};

// The program to start: `program` (or VELONIX_BROWSER) resolved on PATH, else
// the first known Chromium on PATH; "" when none is found.
std::string FindBrowserProgram(const std::string& program = "");

// The port of a DevTools endpoint such as "http://127.0.0.1:9222"; nullopt
// when the endpoint is not an http URL on a loopback host with a port.
std::optional<std::uint16_t> LocalDevToolsPort(const std::string& endpoint);

// The browser's arguments after the program name: --remote-debugging-port,
// --user-data-dir, --proxy-server, --proxy-bypass-list=<-loopback> (so that
// local pages go through the proxy too), --no-first-run,
// --no-default-browser-check, --restore-last-session (the tabs open when
// Velonix last closed it come back), --ignore-certificate-errors-spki-list
// when trusted_spki is set, --no-sandbox only when running as root.
std::vector<std::string> BrowserArguments(const BrowserLaunchOptions& options, bool as_root);

// Starts the browser; fails with a message when no browser is found or it
// cannot be started. Its exit is reaped in the background.
BrowserLaunchResult LaunchBrowser(const BrowserLaunchOptions& options);

// True once a browser started by LaunchBrowser has ended (also for a pid that
// is not one of ours and no longer exists).
bool LaunchedBrowserEnded(pid_t pid);

// Ends the browser that LaunchBrowser started as pid, listening for DevTools
// on 127.0.0.1:devtools_port: first Browser.close over its WebSocket endpoint
// (from /json/version), as its own window menu would, so that it saves its
// session; without an answer, SIGTERM. After `polite` it is killed (SIGKILL
// to its process group). Returns true when it has ended; never waits much
// longer than polite.
bool CloseLaunchedBrowser(pid_t pid, std::uint16_t devtools_port,
                          std::chrono::milliseconds polite = std::chrono::seconds(5));

// What LaunchBrowser and the Firefox launcher share: starts `program` with
// `args` (after the program name) in a session of its own, output to `log`,
// its exit reaped in the background.
BrowserLaunchResult StartBrowserProcess(const std::string& program, const std::vector<std::string>& args,
                                        const std::filesystem::path& log);

// Ends a browser StartBrowserProcess started: ask_to_close() (true when the
// browser was asked over its own protocol), else SIGTERM; after `polite`
// SIGTERM, then SIGKILL to its process group. True when it has ended.
bool EndLaunchedBrowser(pid_t pid, const std::function<bool()>& ask_to_close,
                        std::chrono::milliseconds polite);

}  // namespace velonix
