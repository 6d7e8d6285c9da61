// Starting Firefox for --launch-browser=firefox: its profile (user.js, the
// certificate store), its arguments, and a real headless Firefox wired to the
// proxy, closed at the end, its tabs back at the next launch.
#include "platform/launch/firefox_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/bidi/bidi_browser.h"
#include "platform/bidi/bidi_connection.h"
#include "platform/launch/browser_launcher.h"
#include "proxy/listening_recorder.h"
#include "proxy/proxy_fixture.h"
#include "support/firefox.h"
#include "support/loopback.h"
#include "support/test_pki.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;

// Checks how Firefox is prepared, started and closed for one proxy instance. Pure functions are
// compared by their results, shell scripts take the browser's place where only its arguments,
// files or port matter, and the last tests run a real headless Firefox. The profile folder carries
// the state between the steps: a launch writes user.js there, the browser its BiDi port, and
// closing leaves the open tabs there for the next launch. A launch that succeeds is ended with
// CloseLaunchedFirefox, which needs the pid from the result and the same profile.
std::map<std::string, std::string> PrefMap(const FirefoxLaunchOptions& options) {
  std::map<std::string, std::string> prefs;
  for (const auto& [name, value] : FirefoxPrefs(options))
    prefs[name] = value;  // the last one wins, as in user.js
  return prefs;
}

// A file that is missing or cannot be opened gives an empty string, so waiting loops may call this
// before the browser has created the file.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(FirefoxLauncherTest, PrefsWireTheBrowserToThisInstance) {
  struct {
    const char* name;
    std::string host;
    bool https;
    // Only the prefs that matter to the row are listed. Values are the literals as written to
    // user.js, so strings bring their own quotes while numbers and booleans have none.
    std::map<std::string, std::string> expected;
  } rows[] = {
      {"http only",
       "127.0.0.1",
       false,
       {{"network.proxy.type", "1"},
        {"network.proxy.http", "\"127.0.0.1\""},
        {"network.proxy.http_port", "8444"},
        {"network.proxy.ssl", "\"\""},
        {"network.proxy.ssl_port", "0"},
        {"network.proxy.no_proxies_on", "\"\""},
        {"network.proxy.allow_hijacking_localhost", "true"},
        {"browser.startup.page", "3"},
        {"browser.aboutwelcome.enabled", "false"},
        {"toolkit.telemetry.enabled", "false"},
        {"datareporting.healthreport.uploadEnabled", "false"}}},
      {"https intercepted",
       "127.0.0.1",
       true,
       {{"network.proxy.ssl", "\"127.0.0.1\""}, {"network.proxy.ssl_port", "8444"}}},
      {"ipv6", "::1", false, {{"network.proxy.http", "\"::1\""}}},
  };
  for (const auto& row : rows) {
    FirefoxLaunchOptions options;
    options.proxy_host = row.host;
    // One port serves both kinds of traffic: it appears as http_port in the first row, and as
    // ssl_port only where proxy_https is set, with 0 otherwise.
    options.proxy_port = 8444;
    options.proxy_https = row.https;
    // A user's line cannot unwire it: Velonix's come after.
    options.extra_prefs = {{"network.proxy.type", "0"}, {"browser.startup.page", "0"}};
    const auto prefs = PrefMap(options);
    for (const auto& [name, value] : row.expected) {
      // Asserted first, because at() throws for a missing name and would hide which row and pref
      // it was.
      ASSERT_TRUE(prefs.count(name)) << row.name << ": " << name;
      EXPECT_EQ(prefs.at(name), value) << row.name << ": " << name;
    }
  }
}

TEST(FirefoxLauncherTest, UserJsKeepsTheUsersLinesAndRewritesOnlyItsBlock) {
  const std::vector<std::pair<std::string, std::string>> prefs = {{"a.b", "1"}};
  // The block as it should be written: the begin mark, one line for each pref, the end mark.
  const std::string block = std::string(kUserJsBegin) + "\nuser_pref(\"a.b\", 1);\n" + kUserJsEnd + "\n";
  // The new block goes to the end, where it wins over the user's lines. A line that followed the
  // old block therefore moves in front of it, a block without its end mark is dropped up to the
  // end of the file, and merging twice changes nothing.
  struct {
    const char* name;
    std::string old;
    std::string expected;
  } rows[] = {
      {"empty", "", block},
      {"the user's own", "user_pref(\"mine\", true);\n", "user_pref(\"mine\", true);\n" + block},
      {"an old block",
       "user_pref(\"mine\", 2);\n" + std::string(kUserJsBegin) + "\nuser_pref(\"old\", 0);\n" + kUserJsEnd +
           "\nuser_pref(\"after\", 3);\n",
       "user_pref(\"mine\", 2);\nuser_pref(\"after\", 3);\n" + block},
      {"a block cut short", std::string(kUserJsBegin) + "\nuser_pref(\"old\", 0);\n", block},
      {"twice the same", block, block},
  };
  for (const auto& row : rows) EXPECT_EQ(MergeUserJs(row.old, prefs), row.expected) << row.name;
  // Names and strings are JavaScript literals: a quote cannot end one.
  EXPECT_NE(MergeUserJs("", {{"x\"); evil(\"", "1"}}).find("user_pref(\"x\\\"); evil(\\\"\", 1);"),
            std::string::npos);
}

TEST(FirefoxLauncherTest, Arguments) {
  FirefoxLaunchOptions options;
  options.profile_dir = "/tmp/cache/firefox-profile";
  options.extra_args = {"--headless"};
  options.urls = {"http://127.0.0.1:8000/"};
  // The launcher's own arguments come first, then the extra ones, and the pages last. The
  // profile's path is an argument of its own, so spaces in it need no quoting.
  const std::vector<std::string> expected = {"--remote-debugging-port=9333", "--profile",
                                             "/tmp/cache/firefox-profile", "--headless",
                                             "http://127.0.0.1:8000/"};
  EXPECT_EQ(FirefoxArguments(options, 9333), expected);
}

TEST(FirefoxLauncherTest, ProgramsByName) {
  for (const char* name : {"firefox", "firefox-esr", "/usr/bin/firefox-esr", "/opt/firefox/firefox"})
    EXPECT_TRUE(IsFirefoxProgram(name)) << name;
  // The last part of the path decides: a chromium inside a folder called firefox is not Firefox.
  for (const char* name : {"chromium", "/usr/bin/google-chrome", "/opt/firefox/chromium", ""})
    EXPECT_FALSE(IsFirefoxProgram(name)) << name;
}

TEST(FirefoxLauncherTest, WithoutAChoiceTheFirstInstalledBrowserIsStarted) {
  TempFolder bin("velonix-path");
  // For the search, a browser is installed when an executable file of its name lies in a folder of
  // PATH; what is in the file does not matter here.
  const auto install = [&](const char* name) {
    std::ofstream(bin.path() / name) << "#!/bin/sh\n";
    ::chmod((bin.path() / name).c_str(), 0755);
  };
  // PATH holds only this folder, so browsers installed on the test machine cannot change the
  // outcome.
  ScopedEnv path("PATH", bin.path().c_str());
  // A VELONIX_BROWSER from the tester's own environment would decide the kind before PATH is
  // looked at.
  ScopedEnv none("VELONIX_BROWSER", nullptr);
  EXPECT_EQ(ChooseBrowserKind(""), "chromium") << "nothing installed: Chromium's launch says so";
  install("firefox-esr");
  EXPECT_EQ(ChooseBrowserKind(""), "firefox");
  EXPECT_EQ(FindFirefoxProgram(), (bin.path() / "firefox-esr").string());
  install("chromium");
  // With both installed Chromium comes first, although Firefox was there before it.
  EXPECT_EQ(ChooseBrowserKind(""), "chromium");
  // A kind named outright beats that order.
  EXPECT_EQ(ChooseBrowserKind("firefox"), "firefox");
  {
    ScopedEnv named("VELONIX_BROWSER", "/opt/firefox/firefox");
    // The kind follows from the program's name alone; no such file exists, which is why
    // FindFirefoxProgram finds nothing below and does not fall back to the firefox-esr in PATH.
    EXPECT_EQ(ChooseBrowserKind(""), "firefox");
    EXPECT_EQ(ChooseBrowserKind("chromium"), "chromium");
    EXPECT_EQ(FindFirefoxProgram(), "") << "the named program is not there";
  }
  ScopedEnv named("VELONIX_BROWSER", "/opt/chrome/google-chrome");
  EXPECT_EQ(ChooseBrowserKind(""), "chromium");
  EXPECT_EQ(FindFirefoxProgram(), (bin.path() / "firefox-esr").string())
      << "a Chromium name is not for Firefox";
}

// Puts a shell script where Firefox would be, so a launch can be judged by the arguments and files
// it leaves. The script, the profile and the list of arguments share one temporary folder.
class FakeFirefoxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = folder_.path() / "fake-firefox";
    std::ofstream script(program_);
    // The script writes each argument on a line of its own and ends. The quoted "$@" keeps an
    // argument with spaces in one piece, so a wrongly split one would show as extra lines.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
           << (folder_.path() / "args").string() << "\"\n";
    // Closed before any launch: the text has to be on disk, and Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    ::chmod(program_.c_str(), 0755);
  }
  // A fresh set of options for each call, which a test may change as it likes. The port is fixed
  // so that the expected arguments can be written down.
  FirefoxLaunchOptions Options() const {
    FirefoxLaunchOptions options;
    options.program = program_.string();
    options.profile_dir = folder_.path() / "profile";
    options.bidi_port = 9555;
    return options;
  }
  std::vector<std::string> SeenArguments() const {
    std::vector<std::string> seen;
    // The script runs as a process of its own and may still be starting when the launch returns,
    // so its file is polled. If it never appears the result is empty and the caller's comparison
    // fails.
    WaitUntil([&] {
      std::ifstream in(folder_.path() / "args");
      // Each try starts over, or lines from an earlier try would be counted twice.
      seen.clear();
      for (std::string line; std::getline(in, line);) seen.push_back(line);
      return !seen.empty();
    });
    return seen;
  }
  TempFolder folder_{"velonix-firefox-launcher"};
  std::filesystem::path program_;
};

TEST_F(FakeFirefoxTest, WritesItsProfileAndStartsTheBrowserWithItsArguments) {
  FirefoxLaunchOptions options = Options();
  // A space, quotes and shell characters in one address: it has to arrive as a single argument,
  // and a shell on the way would run the touch.
  options.urls = {"http://127.0.0.1:1/a b;$(touch pwned)|`x`"};
  std::filesystem::create_directories(options.profile_dir);
  std::ofstream(options.profile_dir / "user.js") << "user_pref(\"mine\", 7);\n";
  // Left as if by an earlier browser; LaunchFirefox has to remove it before a new one starts.
  std::ofstream(options.profile_dir / "WebDriverBiDiServer.json") << "{\"ws_port\": 4444}";
  const FirefoxLaunchResult result = LaunchFirefox(options);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_EQ(result.bidi_port, 9555);
  EXPECT_EQ(SeenArguments(), FirefoxArguments(options, 9555));
  struct stat st {};
  ASSERT_EQ(::stat(options.profile_dir.c_str(), &st), 0);
  // The folder was made above with the default permissions, so it was the launch that narrowed
  // them to the owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string user_js = ReadAll(options.profile_dir / "user.js");
  // A search from the back limited to position 0 tests for a beginning: the user's line is kept,
  // and kept first.
  EXPECT_EQ(user_js.rfind("user_pref(\"mine\", 7);\n", 0), 0u) << user_js;
  EXPECT_NE(user_js.find("user_pref(\"browser.startup.page\", 3);"), std::string::npos) << user_js;
  // The old port file is gone: it named a browser that is not there.
  EXPECT_FALSE(ReadFirefoxBidiPort(options.profile_dir).has_value());
  // The path is relative, since a shell started from here would have made the file in the test's
  // own working folder.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
  // The script ends by itself after writing its arguments; closing a browser that is already gone
  // counts as success.
  EXPECT_TRUE(CloseLaunchedFirefox(result.pid, options.profile_dir, 2s));
}

TEST_F(FakeFirefoxTest, ReadsThePortTheBrowserWrote) {
  const auto profile = folder_.path();
  // A port has to be a number from 1 to 65535. 70000 must be refused rather than cut to 16 bits,
  // which would give 4464, and "9222" is a string.
  struct {
    const char* text;
    std::optional<std::uint16_t> port;
  } rows[] = {
      {"{\"ws_host\": \"127.0.0.1\", \"ws_port\": 40123}", 40123},
      {"{\"ws_port\": 0}", {}},
      {"{\"ws_port\": 70000}", {}},
      {"{\"ws_port\": \"9222\"}", {}},
      {"not json", {}},
      {"", {}},
  };
  for (const auto& row : rows) {
    // The unnamed stream is closed at the end of the statement, so the text is complete when the
    // next line reads it.
    std::ofstream(profile / "WebDriverBiDiServer.json", std::ios::trunc) << row.text;
    EXPECT_EQ(ReadFirefoxBidiPort(profile), row.port) << row.text;
  }
  std::filesystem::remove(profile / "WebDriverBiDiServer.json");
  EXPECT_FALSE(ReadFirefoxBidiPort(profile).has_value());
}

TEST_F(FakeFirefoxTest, TheKeptPagesOpenAtTheNextLaunchOnce) {
  FirefoxLaunchOptions options = Options();
  std::filesystem::create_directories(options.profile_dir);
  // Only the two http and https addresses may come back. An entry starting with dashes would be
  // read as an option, about:config is not a web page, and 7 is not a string.
  std::ofstream(options.profile_dir / "velonix-tabs.json")
      << R"(["http://127.0.0.1:1/a", "--headless-evil", "about:config", 7, "https://127.0.0.1:2/b"])";
  // Reading the list does not use it up: the launch below still finds it, and it is the launch
  // that clears it.
  EXPECT_EQ(KeptTabs(options.profile_dir),
            (std::vector<std::string>{"http://127.0.0.1:1/a", "https://127.0.0.1:2/b"}));
  const FirefoxLaunchResult result = LaunchFirefox(options);
  ASSERT_TRUE(result.ok) << result.message;
  // Set only after the launch, to work out the arguments it should have used; the launch itself
  // was given no page.
  options.urls = {"http://127.0.0.1:1/a", "https://127.0.0.1:2/b"};
  EXPECT_EQ(SeenArguments(), FirefoxArguments(options, 9555));
  EXPECT_TRUE(KeptTabs(options.profile_dir).empty()) << "used once";
  // A damaged list means no tabs and must not raise an error.
  std::ofstream(options.profile_dir / "velonix-tabs.json") << "{not a list";
  EXPECT_TRUE(KeptTabs(options.profile_dir).empty());
  EXPECT_TRUE(CloseLaunchedFirefox(result.pid, options.profile_dir, 2s));
}

TEST_F(FakeFirefoxTest, FailuresAreClearErrors) {
  FirefoxLaunchOptions missing = Options();
  missing.program = (folder_.path() / "no-such-firefox").string();
  EXPECT_NE(LaunchFirefox(missing).message.find("not found"), std::string::npos);
  FirefoxLaunchOptions no_certificate = Options();
  no_certificate.trust_certificate_file = folder_.path() / "no-such.pem";
  const FirefoxLaunchResult result = LaunchFirefox(no_certificate);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find("no-such.pem"), std::string::npos) << result.message;
  // The certificate is dealt with before the program is started, so a failure there leaves no
  // browser running.
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "args")) << "started without its certificate";
}

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  // lstat looks at a link itself and not at its target. A path that is not there gives 0, which
  // matches none of the modes expected here.
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// As Chromium's: only its user enters the profile, and its log is written
// nowhere a link points.
TEST_F(FakeFirefoxTest, TheProfileFolderIsPrivateAndItsLogNoLink) {
  const auto elsewhere = folder_.path() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  // An empty file for the log link to point at; it must still be empty at the end.
  std::ofstream(elsewhere / "victim") << "";
  struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;  // the profile as found
    // Handing a folder to another user takes root, so that row is passed over for everyone else.
    bool root_only;
    std::string refused;  // in the message; empty: launched, the folder 0700
  } rows[] = {
      {"loose",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         ::chmod(p.c_str(), 0755);
       },
       false, ""},
      {"a symbolic link",
       [&](const std::filesystem::path& p) { std::filesystem::create_directory_symlink(elsewhere, p); },
       false, "symbolic link"},
      {"another user's",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       true, "another user"},
      {"its log a link",
       [&](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         std::filesystem::create_symlink(elsewhere / "victim", p / "browser.log");
       },
       false, "browser.log"},
  };
  int n = 0;
  for (const auto& row : rows) {
    if (row.root_only && ::geteuid() != 0) continue;
    FirefoxLaunchOptions options = Options();
    // Each row gets a folder of its own, so the link or the owner set up for one cannot affect the
    // next.
    options.profile_dir = folder_.path() / ("profile-" + std::to_string(n++));
    // Removed before each launch, because its presence afterwards is the proof that the program
    // was started.
    std::filesystem::remove(folder_.path() / "args");
    row.make(options.profile_dir);
    const FirefoxLaunchResult result = LaunchFirefox(options);
    if (row.refused.empty()) {
      ASSERT_TRUE(result.ok) << row.name << ": " << result.message;
      EXPECT_EQ(ModeOf(options.profile_dir), 0700u) << row.name;
      EXPECT_TRUE(CloseLaunchedFirefox(result.pid, options.profile_dir, 2s)) << row.name;
    } else {
      EXPECT_FALSE(result.ok) << row.name;
      EXPECT_NE(result.message.find(row.refused), std::string::npos) << row.name << ": " << result.message;
      EXPECT_FALSE(std::filesystem::exists(folder_.path() / "args")) << row.name << ": started anyway";
    }
  }
  // Checked after all the rows: a launcher that followed a link would have set this folder to
  // 0700, put a user.js in it or written its log into the file.
  EXPECT_EQ(ModeOf(elsewhere), 0755u) << "the link's target was changed";
  EXPECT_EQ(ReadAll(elsewhere / "victim"), "");
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "user.js"));
}

// At Velonix's exit only the Firefox on its profile is asked to close, on the
// port it wrote there: not the program that holds the port it was asked for
// (the user's own Firefox, say).
TEST_F(FakeFirefoxTest, AtTheEndOnlyItsOwnBrowserIsAskedToClose) {
  ListeningRecorder theirs;  // another program's BiDi endpoint
  ListeningRecorder ours;    // where the fake browser says it listens
  struct {
    const char* name;
    // Whether the script leaves a port file. Without one the closing code has nobody to ask and
    // must end the process through its pid.
    bool writes;  // WebDriverBiDiServer.json, naming `ours`
    std::vector<std::string> ours_sees;
  } rows[] = {
      {"the asked port is another program's", false, {}},
      {"it listens on a port of its own", true, {"GET /session HTTP/1.1"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    FirefoxLaunchOptions options = Options();
    options.program = (folder_.path() / ("fake-firefox-" + std::to_string(n))).string();
    options.profile_dir = folder_.path() / ("profile-" + std::to_string(n++));
    // In both rows the launcher asks for the port the other program holds, so a request sent to
    // the asked port would be recorded there.
    options.bidi_port = theirs.port();
    {
      // The braces close the stream before the launch, since a script still open for writing could
      // not be executed.
      std::ofstream script(options.program);
      // The script goes through its arguments to find the folder after --profile and leaves with
      // status 0 on TERM.
      script << "#!/bin/sh\ntrap 'exit 0' TERM\nwhile [ $# -gt 0 ]; do [ \"$1\" = --profile ] && dir=\"$2\"; "
                "shift; done\n";
      if (row.writes)
        script << "printf '{\"ws_host\": \"127.0.0.1\", \"ws_port\": " << ours.port()
               << "}' > \"$dir/WebDriverBiDiServer.json\"\n";
      // The word is printed after the trap is set and the port file written, so once it shows in
      // the log the script is ready to be closed. The sleeps are short because a shell runs its
      // trap only when the current command has ended.
      script << "echo up\nwhile :; do sleep 0.1; done\n";
    }
    ::chmod(options.program.c_str(), 0755);
    const FirefoxLaunchResult result = LaunchFirefox(options);
    ASSERT_TRUE(result.ok) << row.name << ": " << result.message;
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(options.profile_dir / "browser.log") == "up\n"; }))
        << row.name;
    // Closing runs on a second thread so that the test can put a limit on it; 20 seconds is far
    // above the 2 seconds given to the call.
    auto closed = std::async(std::launch::async,
                             [&] { return CloseLaunchedFirefox(result.pid, options.profile_dir, 2s); });
    ASSERT_EQ(closed.wait_for(20s), std::future_status::ready) << row.name;
    EXPECT_TRUE(closed.get()) << row.name;
    EXPECT_TRUE(LaunchedBrowserEnded(result.pid)) << row.name;
    EXPECT_EQ(theirs.Requests(), std::vector<std::string>{}) << row.name << ": the other program was asked";
    // One request for a session is expected where the port file names this recorder, and none
    // where there is no file.
    EXPECT_EQ(ours.Requests(), row.ours_sees) << row.name;
  }
}

// certutil -L: the nicknames in the profile's certificate store.
std::string ListCertificates(const std::filesystem::path& profile) {
  // The sql: prefix picks the database format with cert9.db. Error output is merged in, so a
  // failing certutil explains itself in the test's message.
  const std::string command = "certutil -L -d 'sql:" + profile.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST_F(FakeFirefoxTest, TrustsTheCertificateOnlyWhileInterceptionIsOn) {
  if (FindBrowserProgram("certutil").empty()) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  TestPki pki;
  FirefoxLaunchOptions options = Options();
  options.trust_certificate_file = pki.CaFile();
  options.proxy_https = true;
  FirefoxLaunchResult first = LaunchFirefox(options);
  ASSERT_TRUE(first.ok) << first.message;
  std::string listed = ListCertificates(options.profile_dir);
  EXPECT_NE(listed.find("Velonix"), std::string::npos) << listed;
  // The trust flags for TLS, mail and code signing, in that order: C marks a CA trusted to issue
  // server certificates, and the other two stay empty.
  EXPECT_NE(listed.find("C,,"), std::string::npos) << listed;
  EXPECT_TRUE(CloseLaunchedFirefox(first.pid, options.profile_dir, 2s));
  // Again: still once.
  FirefoxLaunchResult second = LaunchFirefox(options);
  ASSERT_TRUE(second.ok) << second.message;
  listed = ListCertificates(options.profile_dir);
  // The first and the last place found are the same when the name occurs once, so launching again
  // on the same profile has added no second entry.
  EXPECT_EQ(listed.find("Velonix"), listed.rfind("Velonix")) << listed;
  EXPECT_TRUE(CloseLaunchedFirefox(second.pid, options.profile_dir, 2s));
  // Interception off: the profile no longer trusts it.
  options.trust_certificate_file.clear();
  // proxy_https is still set here; it is the empty certificate file that makes the launch take the
  // certificate out again.
  FirefoxLaunchResult third = LaunchFirefox(options);
  ASSERT_TRUE(third.ok) << third.message;
  listed = ListCertificates(options.profile_dir);
  EXPECT_EQ(listed.find("Velonix"), std::string::npos) << listed;
  EXPECT_TRUE(CloseLaunchedFirefox(third.pid, options.profile_dir, 2s));
}

// The page URLs a BiDi layer on this port sees (it ends its session when it goes).
std::vector<std::string> OpenPages(std::uint16_t port, const std::string& wanted) {
  // Short intervals, so that a browser still starting up is noticed soon after it begins to
  // listen.
  bidi::BidiBrowser::Options options;
  options.endpoint = "ws://127.0.0.1:" + std::to_string(port) + "/session";
  options.poll_interval = 100ms;
  options.retry_interval = 200ms;
  bidi::BidiBrowser browser(options);
  std::vector<std::string> urls;
  // After 30 seconds the last list is returned as it is, so the caller can print what was open
  // instead.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    browser.WaitForRound(2s);
    // Emptied for each round, or pages from a round that broke off would pile up.
    urls.clear();
    // The browser may not be connected yet, or a tab may go between Count and Item. Either way the
    // round is given up and the next one tries again.
    try {
      const long n = browser.Count();
      for (long i = 0; i < n; ++i) urls.push_back(browser.Item(i)->LocationURL());
    } catch (const std::exception&) {
    }
    if (std::find(urls.begin(), urls.end(), wanted) != urls.end()) break;
  }
  return urls;
}

// A real headless Firefox started as --launch-browser=firefox does: its page
// comes through the proxy; closed at Velonix's exit it is gone, and the next
// launch brings its tab back.
TEST(LaunchedFirefox, IsWiredClosedAtTheEndAndItsTabsComeBack) {
  VELONIX_REQUIRE_FIREFOX();
  TempFolder folder("velonix-launched-firefox");
  OriginServer origin;
  OriginResponse page;
  page.headers = {{"Content-Type", "text/html"}};
  page.body = "<html><head><title>Kept tab</title></head><body>kept</body></html>";
  origin.Route("/kept.html", page);
  CacheStore store(folder.path() / "store");
  CachingProxyOptions proxy_options;
  proxy_options.listen_host = "127.0.0.1";
  // Port 0 lets the system choose, so the real port is known only after Start and is read from the
  // proxy below.
  proxy_options.listen_port = 0;
  // A proxy named in the tester's environment must not come between this proxy and the local
  // origin.
  proxy_options.upstream_from_environment = false;
  CachingProxy proxy(store, proxy_options);
  ASSERT_TRUE(proxy.Start().ok);

  FirefoxLaunchOptions options;
  options.program = HeadlessFirefox::Program();
  options.profile_dir = folder.path() / "firefox-profile";
  options.bidi_port = FreePort();
  options.proxy_port = proxy.port();
  options.extra_prefs = QuietFirefoxPrefs();
  options.extra_args = {"--headless"};
  const std::string kept = origin.Url("/kept.html");
  options.urls = {kept};

  FirefoxLaunchResult first = LaunchFirefox(options);
  ASSERT_TRUE(first.ok) << first.message;
  // The port file appears once Firefox listens for BiDi. The wait is long because a first start
  // also has to build the profile.
  ASSERT_TRUE(WaitUntil([&] { return ReadFirefoxBidiPort(options.profile_dir) == options.bidi_port; }, 45s))
      << ReadAll(options.profile_dir / "browser.log");
  std::vector<std::string> pages = OpenPages(options.bidi_port, kept);
  ASSERT_TRUE(std::find(pages.begin(), pages.end(), kept) != pages.end()) << ::testing::PrintToString(pages);
  // Wired: the page came through Velonix's proxy, which stored it.
  EXPECT_GE(origin.Hits("/kept.html"), 1u);
  EXPECT_GE(proxy.Stats().misses, 1u);
  // The address was asked for by the browser alone, so finding it in this store shows that its
  // traffic took the intended way.
  EXPECT_TRUE(store.Contains(kept));

  // Velonix's exit, where a busy Firefox lets go of the watcher's session
  // only a moment after it was ended: the tabs are kept all the same.
  auto held = std::make_unique<bidi::BidiConnection>(
      bidi::Endpoint{"127.0.0.1", options.bidi_port, "/session"}, bidi::BidiConnection::Options{});
  // Firefox takes one BiDi session at a time. While this one is open the closing code cannot have
  // its own and has to keep trying.
  held->Call("session.new", {{"capabilities", nlohmann::json::object()}});
  // Lets go after a second, while the closing below is under way. Until release.get() returns,
  // held belongs to this thread and must not be touched elsewhere.
  auto release = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(1s);
    held->EndSession(2s);
    held.reset();
  });
  auto closed =
      std::async(std::launch::async, [&] { return CloseLaunchedFirefox(first.pid, options.profile_dir); });
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  // Waits for the thread and passes on an exception from it, which would otherwise go unnoticed.
  release.get();
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(LaunchedBrowserEnded(first.pid));
  EXPECT_FALSE(Accepts(options.bidi_port));
  // Exactly the one page: no blank or internal tab may slip into the list.
  EXPECT_EQ(KeptTabs(options.profile_dir), std::vector<std::string>{kept});

  // The next launch, without any page named, opens the tab again.
  options.urls.clear();
  // No page is named this time, so the address can only come from the list kept in the profile.
  FirefoxLaunchResult second = LaunchFirefox(options);
  ASSERT_TRUE(second.ok) << second.message;
  ASSERT_TRUE(WaitUntil([&] { return ReadFirefoxBidiPort(options.profile_dir) == options.bidi_port; }, 45s));
  pages = OpenPages(options.bidi_port, kept);
  // Closed before the pages are judged, so the log shown on a failure covers the whole run.
  EXPECT_TRUE(CloseLaunchedFirefox(second.pid, options.profile_dir));
  EXPECT_TRUE(std::find(pages.begin(), pages.end(), kept) != pages.end())
      << "open pages: " << ::testing::PrintToString(pages) << "\nbrowser log:\n"
      << ReadAll(options.profile_dir / "browser.log");
  // Stopped last, when the browser that uses it is gone.
  proxy.Stop();
}

// The user's own Firefox holds the BiDi port the launcher was asked for: ours
// cannot listen there, and at Velonix's exit it ends while the user's stays.
TEST(LaunchedFirefox, AtTheEndTheUsersOwnFirefoxOnTheAskedPortStaysOpen) {
  VELONIX_REQUIRE_FIREFOX();
  HeadlessFirefox users;
  TempFolder folder("velonix-launched-firefox-beside");
  FirefoxLaunchOptions options;
  options.program = HeadlessFirefox::Program();
  options.profile_dir = folder.path() / "firefox-profile";
  // The port is already taken by the user's browser, so the launched one cannot open its own BiDi
  // server there.
  options.bidi_port = users.port();
  options.proxy_port = FreePort();  // no page is loaded
  options.extra_prefs = QuietFirefoxPrefs();
  options.extra_args = {"--headless"};
  const FirefoxLaunchResult ours = LaunchFirefox(options);
  ASSERT_TRUE(ours.ok) << ours.message;
  // Up: it says the port is taken, or has at least restored its windows.
  ASSERT_TRUE(WaitUntil(
      [&] {
        return ReadAll(options.profile_dir / "browser.log").find("could not start server") !=
                   std::string::npos ||
               ReadAll(options.profile_dir / "sessionCheckpoints.json")
                       .find("sessionstore-windows-restored") != std::string::npos;
      },
      45s))
      << ReadAll(options.profile_dir / "browser.log");
  // No port file means the closing code has no address to ask and must not fall back to the port
  // that was requested.
  EXPECT_FALSE(ReadFirefoxBidiPort(options.profile_dir).has_value());
  // Velonix's exit.
  auto closed =
      std::async(std::launch::async, [&] { return CloseLaunchedFirefox(ours.pid, options.profile_dir, 5s); });
  ASSERT_EQ(closed.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(LaunchedBrowserEnded(ours.pid));
  // Had it been asked, the user's Firefox would be on its way out by now.
  std::this_thread::sleep_for(2s);
  // Signal 0 sends nothing and only tells whether the process exists. A child that has ended but
  // was not yet waited for still counts as existing, so the port is tried as well.
  EXPECT_EQ(::kill(users.pid(), 0), 0) << "the user's browser was closed";
  EXPECT_TRUE(Accepts(users.port())) << "the user's browser was closed";
}

}  // namespace
}  // namespace velonix::testing
