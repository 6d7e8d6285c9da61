// Starting the user's Chromium wired to this instance (--launch-browser): its
// DevTools endpoint is the one Velonix watches, its proxy is Velonix's
// built-in proxy, and it runs on a profile folder of its own (0700: it holds
// cookies and history; the caller keeps it apart from the cache, see
// profile_home.h), so the user's everyday profile is never touched.
//
// The browser is started directly from an argument vector (no shell), in a
// session of its own so that a Ctrl+C for Velonix does not reach it; its
// output goes to a log file in the profile folder. When Velonix ends it
// closes the browser it started (CloseLaunchedBrowser), politely so that the
// browser keeps its session, and the next launch restores those tabs
// (--restore-last-session). Only that browser: it is found through the
// DevToolsActivePort file it writes into its own profile, or through the
// sockets its own process listens on, never through whatever answers on a
// port, which may be the user's own browser. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/net_address.h"

namespace velonix {

struct BrowserLaunchOptions {
  // The browser program (a path, or a name looked up on PATH); empty: the
  // VELONIX_BROWSER environment variable, else chromium, chromium-browser,
  // google-chrome or google-chrome-stable on PATH.
  std::string program;
  std::filesystem::path profile_dir;  // created 0700 when missing (PrepareProfileFolder)
  // 0: the browser takes a free loopback port and writes it, with its own
  // WebSocket path, into the profile (ReadDevToolsActivePort). A fixed port
  // writes no such file; when it is taken, Chromium listens on [::1] or not
  // at all.
  std::uint16_t devtools_port = 0;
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

// Makes `dir` a profile folder only this user can enter: created 0700 when
// missing (its parents as usual), an existing one tightened to 0700. Refuses
// a symbolic link, what is no folder and another user's folder. "" when it is
// ready, else why not.
std::string PrepareProfileFolder(const std::filesystem::path& dir);

// Opens a log file for the browser's (or a helper's) output: appended to, or
// emptied when `truncate`; created 0600, a looser one tightened; never
// through a symbolic link (O_NOFOLLOW) and close-on-exec. The descriptor, or
// -1 with errno set (ELOOP for a link, EINVAL for what is no regular file).
int OpenLogFile(const std::filesystem::path& file, bool truncate = false);

// Where the browser on this profile listens for DevTools, as it wrote it into
// DevToolsActivePort (started with port 0): the port, then the browser's own
// WebSocket path (/devtools/browser/<id>, unique to that run).
struct ActiveDevTools {
  std::uint16_t port = 0;
  std::string browser_path;
  bool operator==(const ActiveDevTools&) const = default;
};
// nullopt while the file is not there (yet) or is malformed.
std::optional<ActiveDevTools> ReadDevToolsActivePort(const std::filesystem::path& profile_dir);

// The loopback addresses on which the process pid itself listens for TCP
// (Linux's /proc); empty when it cannot tell.
std::vector<HostPort> LoopbackListenersOf(pid_t pid);

// Starts the browser; fails with a message when no browser is found, the
// profile folder is not fit (PrepareProfileFolder) or it cannot be started.
// An earlier run's DevToolsActivePort is removed first. Its exit is reaped in
// the background.
BrowserLaunchResult LaunchBrowser(const BrowserLaunchOptions& options);

// True once a browser started by LaunchBrowser has ended (also for a pid that
// is not one of ours and no longer exists).
bool LaunchedBrowserEnded(pid_t pid);

// Ends the browser that LaunchBrowser started as pid on profile_dir: first
// Browser.close, as its own window menu would, so that it saves its session,
// over the WebSocket endpoint it wrote into its profile
// (ReadDevToolsActivePort), else over a DevTools endpoint on a loopback
// socket the process pid itself listens on; without either, or without an
// answer, SIGTERM to pid. After
// `polite` it is killed (SIGKILL to its process group). Nothing else on any
// DevTools port is ever asked. Returns true when it has ended; never waits
// much longer than polite.
bool CloseLaunchedBrowser(pid_t pid, const std::filesystem::path& profile_dir,
                          std::chrono::milliseconds polite = std::chrono::seconds(5));

// What LaunchBrowser and the Firefox launcher share: starts `program` with
// `args` (after the program name) in a session of its own, output to `log`
// (OpenLogFile; a link there is an error), its exit reaped in the background.
BrowserLaunchResult StartBrowserProcess(const std::string& program, const std::vector<std::string>& args,
                                        const std::filesystem::path& log);

// Ends a browser StartBrowserProcess started: ask_to_close() (true when the
// browser was asked over its own protocol), else SIGTERM; after `polite`
// SIGTERM, then SIGKILL to its process group. True when it has ended.
bool EndLaunchedBrowser(pid_t pid, const std::function<bool()>& ask_to_close,
                        std::chrono::milliseconds polite);

}  // namespace velonix
