// The program's command line.
//
//   velonix [--browser URL] [--listen HOST:PORT] [--cache-dir DIR]
//           [--launch-browser[=chromium|firefox]] [--intercept-https[=on|off]]
//           [--verbose] [--help] [--version] [Debug]
//
// --browser takes a DevTools endpoint (http://host:port), a WebDriver BiDi one
// (ws://host:port/session) or a bare host:port, which the browser layer asks.
//
// besides Qt's own options (-platform offscreen, -style ..., also written with
// two dashes), which are skipped here and left to Qt. The word "Debug"
// anywhere in the command line (case-sensitive, also inside a longer word)
// switches on the one-worker debug mode; an option holding it is still read
// as that option (--cache-dir=/tmp/MyDebugCache). Any other word is an error.
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velonix {

inline constexpr const char* kDefaultDevToolsUrl = "http://127.0.0.1:9222";
inline constexpr const char* kDefaultListenHost = "127.0.0.1";
inline constexpr std::uint16_t kDefaultListenPort = 8137;

struct CommandLine {
  std::string text;  // the arguments joined by single spaces, without the program
  std::string browser = kDefaultDevToolsUrl;
  std::string listen_host = kDefaultListenHost;
  std::uint16_t listen_port = kDefaultListenPort;
  std::string cache_dir;       // empty: the default folder
  bool browser_given = false;  // --browser was on the command line
  bool launch_browser = false;
  std::string launch_kind;  // "chromium", "firefox"; empty: the first one installed
  // https interception asked on (true) or off (false); unset: on only for
  // the browser --launch-browser starts, or as the settings say.
  std::optional<bool> intercept_https;
  bool help = false;
  bool version = false;
  bool debug = false;
  bool verbose = false;         // --verbose: the info lines on standard error too
  std::string screenshot_tour;  // developer option: a folder for screenshots
  bool help_pages = false;      // developer option: print where Help reads its pages
  std::string error;            // not empty: the command line is not valid

  [[nodiscard]] std::string Listen() const;  // "host:port"
};

// args: the arguments after the program name.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// True for a host of the loopback interface (127.0.0.0/8, localhost, ::1).
bool IsLoopbackHost(const std::string& host);

std::string UsageText(const std::string& program);

}  // namespace velonix
