#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/command_line.h"

namespace velonix {
namespace {

struct DebugCase {
  std::vector<std::string> args;
  bool debug;
};

TEST(CommandLine, DebugIsFoundAnywhereAndOnlyInThatCase) {
  const DebugCase cases[] = {
      {{"Debug"}, true},
      {{"/Debug"}, true},
      {{"xDebugx"}, true},
      {{"--verbose", "--launch-browser", "Debug"}, true},
      {{"debug"}, false},
      {{"DEBUG"}, false},
      {{}, false},
      {{"Deb", "ug"}, false},
      {{"-platform", "offscreen", "Debug"}, true},
      {{"-Debug"}, true},
      {{"--Debug"}, true},
      {{"--Debug=1"}, true},
      {{"-xDebugx"}, true},
      {{"--cache-dir", "/tmp/c", "--Debug"}, true},
      {{"--Debug", "--launch-browser"}, true},
  };
  for (const DebugCase& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.debug, c.debug) << line.text;
    // A word that holds no "Debug" is a stray word (AStrayWordIsRefused).
    EXPECT_EQ(line.error.empty(), c.debug || c.args.empty()) << line.text << ": " << line.error;
  }
}

// An option is read as that option even when it holds "Debug", which then
// also switches debug mode on.
TEST(CommandLine, AnOptionHoldingDebugIsStillThatOption) {
  struct Case {
    std::vector<std::string> args;
    std::string cache_dir;
    std::string browser;
    std::string error_has;  // "" when valid
  };
  const Case cases[] = {
      {{"--cache-dir=/tmp/MyDebugCache"}, "/tmp/MyDebugCache", kDefaultDevToolsUrl, ""},
      {{"--cache-dir", "/tmp/MyDebugCache"}, "/tmp/MyDebugCache", kDefaultDevToolsUrl, ""},
      {{"--cache-dir=/tmp/Debug", "--browser=localhost:9444"}, "/tmp/Debug", "localhost:9444", ""},
      {{"--browser=ws://127.0.0.1:9222/session", "xDebug"}, "", "ws://127.0.0.1:9222/session", ""},
      {{"--screenshot-tour=/tmp/Debug-shots"}, "", kDefaultDevToolsUrl, ""},
      {{"--launch-browser=Debug"}, "", "", "chromium or firefox"},
      {{"--listen=Debug:1"}, "", "", "--listen"},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_TRUE(line.debug) << line.text;
    if (c.error_has.empty()) {
      EXPECT_EQ(line.error, "") << line.text;
      EXPECT_EQ(line.cache_dir, c.cache_dir) << line.text;
      EXPECT_EQ(line.browser, c.browser) << line.text;
    } else {
      EXPECT_NE(line.error.find(c.error_has), std::string::npos) << line.text << " -> '" << line.error << "'";
    }
  }
  EXPECT_EQ(ParseCommandLine({"--screenshot-tour=/tmp/Debug-shots"}).screenshot_tour, "/tmp/Debug-shots");
}

// A word that is neither an option nor holds "Debug" is refused; the program
// then ends with status 2 and the usage hint (ProgramTest).
TEST(CommandLine, AStrayWordIsRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string error_has;  // "" when valid
  };
  const Case cases[] = {
      {{"foo"}, "unexpected argument 'foo'"},
      {{"a", "b", "Debug"}, "unexpected argument 'a'"},
      {{"--verbose", "http://127.0.0.1:9222"}, "unexpected argument 'http://127.0.0.1:9222'"},
      {{"firefox"}, "unexpected argument 'firefox'"},
      {{""}, "unexpected argument ''"},
      {{"-"}, "unexpected argument '-'"},
      {{"--"}, "unknown option --"},
      {{"---"}, "unknown option ---"},
      {{"debug"}, "unexpected argument 'debug'"},
      {{"Debug"}, ""},
      {{"/Debug"}, ""},
      {{"-platform", "offscreen", "--style", "fusion"}, ""},
      {{"--cache-dir", "foo"}, ""},  // an option's value is no stray word
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    if (c.error_has.empty()) {
      EXPECT_EQ(line.error, "") << line.text;
    } else {
      EXPECT_NE(line.error.find(c.error_has), std::string::npos) << line.text << " -> '" << line.error << "'";
    }
  }
}

TEST(CommandLine, LaunchBrowserWithASpaceSaysToWriteTheEqualsSign) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // "" when valid
    bool launch;
  };
  const Case cases[] = {
      {{"--launch-browser", "firefox"},
       "--launch-browser takes the browser after '=': write --launch-browser=firefox",
       false},
      {{"--launch-browser", "chromium"},
       "--launch-browser takes the browser after '=': write --launch-browser=chromium",
       false},
      {{"--launch-browser", "opera"},
       "unexpected argument 'opera': Velonix takes options only (and the word Debug)",
       false},
      {{"--launch-browser=firefox"}, "", true},
      {{"--launch-browser", "--verbose"}, "", true},
      {{"--launch-browser", "Debug"}, "", true},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.error, c.error) << line.text;
    if (c.error.empty()) {
      EXPECT_EQ(line.launch_browser, c.launch) << line.text;
    }
  }
}

TEST(CommandLine, VerboseAsksForTheInfoLines) {
  EXPECT_FALSE(ParseCommandLine({}).verbose);
  EXPECT_TRUE(ParseCommandLine({"--verbose"}).verbose);
  EXPECT_TRUE(ParseCommandLine({"--launch-browser", "--verbose"}).verbose);
  EXPECT_NE(ParseCommandLine({"--verbose=yes"}).error, "");
}

TEST(CommandLine, InterceptHttpsIsOnOffOrLeftToTheDefault) {
  struct Case {
    std::vector<std::string> args;
    std::optional<bool> intercept;
    bool error;
  };
  const Case cases[] = {
      {{}, std::nullopt, false},
      {{"--launch-browser"}, std::nullopt, false},
      {{"--intercept-https"}, true, false},
      {{"--intercept-https=on"}, true, false},
      {{"--intercept-https=true"}, true, false},
      {{"--intercept-https=off"}, false, false},
      {{"--launch-browser", "--intercept-https=off"}, false, false},
      {{"--intercept-https=0"}, false, false},
      {{"--intercept-https=maybe"}, std::nullopt, true},
  };
  for (const Case& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    EXPECT_EQ(line.intercept_https, c.intercept) << line.text;
    EXPECT_EQ(!line.error.empty(), c.error) << line.text << ": " << line.error;
  }
}

TEST(CommandLine, DefaultsWithoutOptions) {
  const CommandLine line = ParseCommandLine({});
  EXPECT_EQ(line.browser, "http://127.0.0.1:9222");
  EXPECT_EQ(line.Listen(), "127.0.0.1:8137");
  EXPECT_EQ(line.cache_dir, "");
  EXPECT_FALSE(line.launch_browser || line.help || line.version || line.debug);
}

TEST(CommandLine, ReadsTheOptionsAndSkipsQtsOwn) {
  const CommandLine line = ParseCommandLine({"-platform", "offscreen", "--browser", "http://127.0.0.1:9333",
                                             "--listen=127.0.0.1:9000", "--cache-dir", "/tmp/c",
                                             "--launch-browser", "--style", "fusion", "-reverse"});
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.browser, "http://127.0.0.1:9333");
  EXPECT_EQ(line.listen_port, 9000);
  EXPECT_EQ(line.cache_dir, "/tmp/c");
  EXPECT_TRUE(line.launch_browser);
  EXPECT_TRUE(ParseCommandLine({"--help"}).help);
  EXPECT_TRUE(ParseCommandLine({"--version"}).version);
  EXPECT_EQ(ParseCommandLine({"--listen", "[::1]:8200"}).Listen(), "[::1]:8200");
  EXPECT_EQ(ParseCommandLine({"--listen", "localhost:8200"}).Listen(), "127.0.0.1:8200");
}

TEST(CommandLine, RefusesWhatItCannotUse) {
  const std::vector<std::vector<std::string>> bad = {
      {"--listen", "0.0.0.0:8137"},  // the proxy is for this machine only
      {"--listen", "192.168.1.2:8137"},
      {"--listen", "127.0.0.1"},
      {"--listen", "127.0.0.1:99999"},
      {"--listen", "127.0.0.1:80a"},
      {"--browser", "ftp://x"},
      {"--browser"},
      {"--cache-dir"},
      {"--frobnicate"},
      {"--debug"},  // only "Debug" in that case is the switch
      {"-DEBUG"},
      {"-Deb", "ug"},
  };
  for (const auto& args : bad) {
    const CommandLine line = ParseCommandLine(args);
    EXPECT_NE(line.error, "") << ParseCommandLine(args).text;
  }
}

struct BrowserCase {
  std::vector<std::string> args;
  std::string browser;      // expected --browser value ("" when refused)
  bool launch;              // --launch-browser given
  std::string launch_kind;  // "", "chromium", "firefox"
  std::string error_has;    // part of the error ("" when valid)
};

TEST(CommandLine, BrowserAddressesAndWhichBrowserToLaunch) {
  const BrowserCase cases[] = {
      {{"--browser", "http://127.0.0.1:9333"}, "http://127.0.0.1:9333", false, "", ""},
      {{"--browser", "http://127.0.0.1"}, "http://127.0.0.1", false, "", ""},
      {{"--browser", "ws://127.0.0.1:9222/session"}, "ws://127.0.0.1:9222/session", false, "", ""},
      {{"--browser=ws://[::1]:4444"}, "ws://[::1]:4444", false, "", ""},
      {{"--browser", "127.0.0.1:9222"}, "127.0.0.1:9222", false, "", ""},
      {{"--browser", "localhost:9555"}, "localhost:9555", false, "", ""},
      {{"--browser", "[::1]:9222"}, "[::1]:9222", false, "", ""},
      {{"--launch-browser"}, "http://127.0.0.1:9222", true, "", ""},
      {{"--launch-browser=chromium"}, "http://127.0.0.1:9222", true, "chromium", ""},
      {{"--launch-browser=firefox", "--browser", "127.0.0.1:9400"}, "127.0.0.1:9400", true, "firefox", ""},
      {{"--launch-browser=opera"}, "", false, "", "chromium or firefox"},
      {{"--launch-browser="}, "", false, "", "chromium or firefox"},
      {{"--launch-browser=Firefox"}, "", false, "", "chromium or firefox"},
      {{"--browser", "127.0.0.1"}, "", false, "", "HOST:PORT"},
      {{"--browser", "ws://127.0.0.1:9222/json"}, "", false, "", "--browser"},
      {{"--browser", "https://127.0.0.1:9222"}, "", false, "", "--browser"},
      {{"--browser", "wss://127.0.0.1:9222/session"}, "", false, "", "--browser"},
      {{"--browser", "http://"}, "", false, "", "--browser"},
      {{"--browser", "127.0.0.1:99999"}, "", false, "", "--browser"},
      {{"--browser", "user@127.0.0.1:9222"}, "", false, "", "--browser"},
      {{"--browser", "firefox"}, "", false, "", "--browser"},
      {{"--browser", ""}, "", false, "", "--browser"},
  };
  for (const BrowserCase& c : cases) {
    const CommandLine line = ParseCommandLine(c.args);
    if (c.error_has.empty()) {
      EXPECT_EQ(line.error, "") << line.text;
      EXPECT_EQ(line.browser, c.browser) << line.text;
      EXPECT_EQ(line.launch_browser, c.launch) << line.text;
      EXPECT_EQ(line.launch_kind, c.launch_kind) << line.text;
    } else {
      EXPECT_NE(line.error.find(c.error_has), std::string::npos) << line.text << " -> '" << line.error << "'";
    }
  }
}

TEST(CommandLine, LoopbackHosts) {
  for (const char* host : {"127.0.0.1", "127.1.2.3", "localhost", "::1"})
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  for (const char* host :
       {"0.0.0.0", "128.0.0.1", "127.0.0", "127.0.0.1.5", "example.com", "", "127.0.0.256"})
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
}

TEST(CommandLine, UsageNamesEveryOption) {
  const std::string usage = UsageText("velonix");
  for (const char* option :
       {"--browser", "--listen", "--cache-dir", "--launch-browser", "--verbose", "--help", "--version",
        "Debug", "--remote-debugging-port=9222", "ws://HOST:PORT/session", "chromium|firefox", "firefox-esr"})
    EXPECT_NE(usage.find(option), std::string::npos) << option;
}

}  // namespace
}  // namespace velonix
