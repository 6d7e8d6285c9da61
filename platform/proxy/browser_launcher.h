// Starting the user's Chromium wired to this instance (--launch-browser): its
// DevTools port is the one Velonix watches, its proxy is Velonix's built-in
// proxy, and it runs on a profile folder of its own under the cache folder,
// so the user's everyday profile is never touched.
//
// The browser is started directly from an argument vector (no shell), in a
// session of its own so that it outlives Velonix; its output goes to a log
// file in the profile folder. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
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
// --no-default-browser-check, --no-sandbox only when running as root.
std::vector<std::string> BrowserArguments(const BrowserLaunchOptions& options, bool as_root);

// Starts the browser; fails with a message when no browser is found or it
// cannot be started. Its exit is reaped in the background.
BrowserLaunchResult LaunchBrowser(const BrowserLaunchOptions& options);

}  // namespace velonix
