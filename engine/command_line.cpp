/*
 * Turns the argument list into one CommandLine record, checking each option's form as it goes and
 * keeping nothing between calls. ParseCommandLine makes two passes: the first joins the arguments
 * into text and looks there for the debug word, the second matches options one at a time and stops
 * at the first error. The helpers before it decide which names are Velonix's own, which belong to
 * Qt and which browser addresses are well formed. Failure is reported only through the error
 * field, so a caller has to test that before using the rest.
 */
#include "engine/command_line.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/net_address.h"

namespace velonix {

namespace {

// Qt's own options that take a value, without their leading dashes.
constexpr std::array<std::string_view, 24> kQtOptionsWithValue = {"platform",      "platformpluginpath",
                                                                  "platformtheme", "plugin",
                                                                  "qmljsdebugger", "style",
                                                                  "stylesheet",    "session",
                                                                  "display",       "geometry",
                                                                  "title",         "name",
                                                                  "font",          "fn",
                                                                  "background",    "bg",
                                                                  "foreground",    "fg",
                                                                  "button",        "btn",
                                                                  "visual",        "qwindowgeometry",
                                                                  "qwindowtitle",  "qwindowicon"};
// Flags stand alone: the word after one is not skipped but read as an argument of its own.
constexpr std::array<std::string_view, 8> kQtFlags = {"reverse", "widgetcount", "nograb", "dograb",
                                                      "sync",    "ncols",       "cmap",   "testability"};

// Expects the name without its dashes. takes_value is written on every call, and stays false for a
// flag or an unknown name.
bool IsQtOption(std::string_view name, bool* takes_value) {
  const auto in = [name](const auto& list) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  *takes_value = in(kQtOptionsWithValue);
  return *takes_value || in(kQtFlags);
}

// "Debug" anywhere in an argument makes it the debug switch, whatever the
// dashes around it: such an argument is never an unknown option.
bool IsDebugWord(std::string_view arg) { return arg.find("Debug") != std::string_view::npos; }

// Velonix's own options (the name before any "=").
bool IsKnownOption(std::string_view name) {
  // An option needs an entry here and a branch in ParseCommandLine. Without the entry, a value
  // holding "Debug" would make the parser pass over the whole argument; without the branch, the
  // name ends as an unknown option.
  constexpr std::array<std::string_view, 12> kOwn = {"--browser",
                                                     "--listen",
                                                     "--cache-dir",
                                                     "--screenshot-tour",
                                                     "--help-pages",
                                                     "--launch-browser",
                                                     "--intercept-https",
                                                     "--verbose",
                                                     "--help",
                                                     "-h",
                                                     "--version",
                                                     "-v"};
  return std::find(kOwn.begin(), kOwn.end(), name) != kOwn.end();
}

// http://HOST:PORT[/], ws://HOST:PORT[/session] or HOST:PORT.
bool IsBrowserAddress(std::string_view url) {
  std::string_view rest = url;
  std::string_view path;
  const bool http = rest.starts_with("http://");
  const bool ws = rest.starts_with("ws://");
  if (http) rest.remove_prefix(7);
  if (ws) rest.remove_prefix(5);
  // The path is split off only after a scheme. In a bare address a slash stays in rest and goes to
  // ParseHostPort with it.
  if (const auto slash = rest.find('/'); slash != std::string_view::npos && (http || ws)) {
    path = rest.substr(slash);
    rest = rest.substr(0, slash);
  }
  if (!path.empty() && path != "/" && !(ws && (path == "/session" || path == "/session/"))) return false;
  // A scheme names the port it lacks; a bare address must say it.
  return ParseHostPort(rest, http ? 9222 : ws ? 9222 : 0).has_value();
}

}  // namespace

std::string CommandLine::Listen() const {
  // A colon in the host can only mean an IPv6 literal here, which needs brackets to keep its
  // colons apart from the port's: "::1" and 8137 give "[::1]:8137".
  const bool v6 = listen_host.find(':') != std::string::npos;
  return (v6 ? "[" + listen_host + "]" : listen_host) + ":" + std::to_string(listen_port);
}

// The string_view picks the other overload. Passing host itself would call this function again
// without end.
bool IsLoopbackHost(const std::string& host) { return velonix::IsLoopbackHost(std::string_view(host)); }

// Repeated options overwrite each other, so the last one counts. After an error the fields set by
// earlier options keep their values, and later arguments are not looked at.
CommandLine ParseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) line.text += ' ';
    line.text += args[i];
  }
  // Searched in the joined text, so an option's value counts too: --cache-dir /tmp/MyDebugCache
  // switches debug on. The joining space cannot make a false match across two arguments, since
  // "Debug" holds no space.
  line.debug = line.text.find("Debug") != std::string::npos;

  // Moves the caller's index onto the value, so the main loop goes on after it. The next word is
  // taken as it stands, even if it begins with a dash.
  const auto value_of = [&](std::size_t& i, const std::string& option, std::string* out) {
    if (i + 1 >= args.size()) {
      line.error = "option " + option + " needs a value";
      return false;
    }
    *out = args[++i];
    return true;
  };

  // The test on error ends the loop for branches that set it without a break, and keeps the first
  // message from being overwritten.
  for (std::size_t i = 0; i < args.size() && line.error.empty(); ++i) {
    const std::string& arg = args[i];
    std::string name = arg;
    std::string inline_value;
    // Kept apart from the value's text, because "--cache-dir=" gives an empty value while
    // "--cache-dir" gives none and reads the next word.
    bool has_inline = false;
    // Only names with two dashes are split, at the first "=", so a value may hold more of them.
    // "-v=1" stays whole and ends as an unknown option.
    if (const auto eq = name.find('='); eq != std::string::npos && name.rfind("--", 0) == 0) {
      inline_value = name.substr(eq + 1);
      name.resize(eq);
      has_inline = true;
    }
    // An option is read as that option even when it holds "Debug"
    // (--cache-dir=/tmp/MyDebugCache); any other argument holding it is the
    // debug switch alone: Debug, /Debug, -Debug, --Debug=1.
    if (!IsKnownOption(name)) {
      if (IsDebugWord(arg)) continue;
      if (arg.empty() || arg[0] != '-' || arg == "-") {
        line.error = "unexpected argument '" + arg + "': Velonix takes options only (and the word Debug)";
        break;
      }
    }
    // A value joined with "=" wins, even an empty one; otherwise the next argument is used up. On
    // false the error is already set, so callers just leave the loop.
    const auto take = [&](std::string* out) {
      if (has_inline) {
        *out = inline_value;
        return true;
      }
      return value_of(i, name, out);
    };

    if (name == "--browser") {
      std::string url;
      if (!take(&url)) break;
      if (!IsBrowserAddress(url)) {
        line.error = "--browser needs a DevTools address such as " + std::string(kDefaultDevToolsUrl) +
                     ", a WebDriver BiDi one such as ws://127.0.0.1:9222/session, or HOST:PORT; not '" + url +
                     "'";
        break;
      }
      line.browser = url;
      // Lets callers tell an address the user typed from the default, even when both are the same
      // text.
      line.browser_given = true;
    } else if (name == "--listen") {
      std::string value;
      if (!take(&value)) break;
      // Port 0 lets the proxy pick a free one.
      const auto where = ParseHostPort(value, 0, true);
      if (!where) {
        line.error =
            "--listen needs HOST:PORT with a port number, such as 127.0.0.1:8137, not '" + value + "'";
        break;
      }
      // The proxy serves the cache store to whoever reaches it: loopback only.
      if (!IsLoopbackHost(where->host)) {
        line.error = "--listen: the proxy listens on the loopback interface only (127.0.0.1, ::1), not '" +
                     where->host + "'";
        break;
      }
      line.listen_port = where->port;
      // "localhost" and its subdomains name this machine: listen on its IPv4 loopback.
      line.listen_host = IsIpLiteral(where->host) ? where->host : std::string(kDefaultListenHost);
    } else if (name == "--cache-dir") {
      if (!take(&line.cache_dir)) break;
      // Reached by "--cache-dir=" or an empty next argument. It must be refused, because an empty
      // cache_dir stands for the default folder.
      if (line.cache_dir.empty()) line.error = "--cache-dir needs a folder";
    } else if (name == "--screenshot-tour") {
      if (!take(&line.screenshot_tour)) break;
    } else if (name == "--help-pages") {
      line.help_pages = true;
    } else if (name == "--launch-browser") {
      line.launch_browser = true;
      // The browser's name is optional, so it must be joined with "=": a
      // separate word would be read as something else.
      if (!has_inline && i + 1 < args.size() && (args[i + 1] == "chromium" || args[i + 1] == "firefox")) {
        // Caught here to tell the user the right spelling; on the next turn the word would only be
        // reported as an unexpected argument.
        line.error = "--launch-browser takes the browser after '=': write --launch-browser=" + args[i + 1];
        break;
      }
      if (has_inline) {
        if (inline_value != "chromium" && inline_value != "firefox") {
          line.error = "--launch-browser takes chromium or firefox, not '" + inline_value + "'";
          break;
        }
        line.launch_kind = inline_value;
      }
    } else if (name == "--intercept-https") {
      // The bare option means on and never takes the next word as its value. Without the option
      // the field stays unset, which is a third state and not the same as off.
      if (!has_inline || inline_value == "on" || inline_value == "true" || inline_value == "yes" ||
          inline_value == "1") {
        line.intercept_https = true;
      } else if (inline_value == "off" || inline_value == "false" || inline_value == "no" ||
                 inline_value == "0") {
        line.intercept_https = false;
      } else {
        line.error = "--intercept-https takes on or off, not '" + inline_value + "'";
      }
    } else if (name == "--verbose") {
      if (has_inline) {
        line.error = "--verbose takes no value";
        break;
      }
      line.verbose = true;
    } else if (name == "--help" || name == "-h") {
      line.help = true;
    } else if (name == "--version" || name == "-v") {
      line.version = true;
    } else {
      bool takes_value = false;
      // Strips all leading dashes, so -platform and --platform both give "platform". A word of
      // dashes only, such as "--", gives an empty name, which matches no Qt option and ends as an
      // error.
      const auto letters = name.find_first_not_of('-');
      const std::string bare = letters == std::string::npos ? std::string() : name.substr(letters);
      if (IsQtOption(bare, &takes_value)) {
        // For "-platform offscreen" this steps onto "offscreen" and the loop's own step goes past
        // it; "--platform=offscreen" holds its value already. If the value is missing, the index
        // passes the end and the loop stops.
        if (takes_value && !has_inline) ++i;  // Qt reads the value itself
        continue;
      }
      line.error = "unknown option " + name;
    }
  }
  return line;
}

// The default addresses and ports are written out in this text, not taken from the constants, so a
// changed default has to be changed here as well. The two developer options are left out of it.
std::string UsageText(const std::string& program) {
  return "Usage: " + program +
         " [options] [Debug]\n"
         "Loads the links of the pages open in your browser ahead of you into a cache that\n"
         "the browser shares through a caching proxy.\n"
         "\n"
         "Options:\n"
         "  --browser URL       the browser to watch: DevTools (http://HOST:PORT), WebDriver BiDi\n"
         "                      (ws://HOST:PORT/session) or HOST:PORT, asked which (default\n"
         "                      127.0.0.1:9222, asked)\n"
         "  --listen HOST:PORT  address of the caching proxy, loopback only (default 127.0.0.1:8137)\n"
         "  --cache-dir DIR     folder of the cache store (default $XDG_CACHE_HOME/velonix)\n"
         "  --launch-browser[=chromium|firefox]\n"
         "                      also start a browser wired to this instance (default: the\n"
         "                      first installed: chromium, then firefox-esr or firefox)\n"
         "  --intercept-https[=on|off]\n"
         "                      serve https pages from the cache too (on by default only\n"
         "                      for the browser --launch-browser starts)\n"
         "  --verbose           say more on standard error (what Velonix does, step by step)\n"
         "  --help              show this text\n"
         "  --version           show the version\n"
         "  Debug               one worker, run on the main thread at each refresh\n"
         "Qt's own options such as -platform offscreen are accepted too.\n"
         "\n"
         "Start a browser for it with:\n"
         "  chromium --remote-debugging-port=9222 --proxy-server=http://127.0.0.1:8137 "
         "--proxy-bypass-list='<-loopback>'\n"
         "or Firefox with\n"
         "  firefox-esr --remote-debugging-port=9222 (proxy 127.0.0.1:8137 in its network settings)\n";
}

}  // namespace velonix
