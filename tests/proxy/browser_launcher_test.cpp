// Starting Chromium for --launch-browser: where it is found, what it is told,
// and that its arguments reach it as they are (no shell in between).
#include "platform/launch/browser_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/devtools/cdp_connection.h"
#include "platform/devtools/devtools_http.h"
#include "proxy/listening_recorder.h"
#include "proxy/proxy_fixture.h"
#include "support/chromium.h"
#include "support/loopback.h"

namespace velonix::testing {
namespace {

// Compares whole strings, so a switch with a value matches only when the value agrees too:
// "--no-sandbox" is not found inside a longer argument.
bool Has(const std::vector<std::string>& args, const std::string& arg) {
  return std::find(args.begin(), args.end(), arg) != args.end();
}

TEST(BrowserLauncherTest, ArgumentsWireTheBrowserToThisInstance) {
  BrowserLaunchOptions options;
  options.profile_dir = "/tmp/cache/chromium-profile";
  options.devtools_port = 9333;
  options.proxy_host = "127.0.0.1";
  options.proxy_port = 8444;
  options.urls = {"http://127.0.0.1:8000/"};
  // The second parameter decides whether --no-sandbox is added. The launch test below passes
  // geteuid() == 0 for it, since Chromium refuses to run as root with its sandbox on.
  auto args = BrowserArguments(options, false);
  EXPECT_TRUE(Has(args, "--remote-debugging-port=9333"));
  EXPECT_TRUE(Has(args, "--user-data-dir=/tmp/cache/chromium-profile"));
  EXPECT_TRUE(Has(args, "--proxy-server=http://127.0.0.1:8444"));
  EXPECT_TRUE(Has(args, "--proxy-bypass-list=<-loopback>"));
  EXPECT_TRUE(Has(args, "--no-first-run"));
  EXPECT_TRUE(Has(args, "--restore-last-session"));
  EXPECT_FALSE(Has(args, "--no-sandbox"));
  EXPECT_EQ(args.back(), "http://127.0.0.1:8000/");
  EXPECT_TRUE(Has(BrowserArguments(options, true), "--no-sandbox"));
  // An IPv6 address needs brackets in a URL, or its colons could not be told from the one before
  // the port: "::1" with 8444 becomes [::1]:8444.
  options.proxy_host = "::1";
  EXPECT_TRUE(Has(BrowserArguments(options, false), "--proxy-server=http://[::1]:8444"));
}

TEST(BrowserLauncherTest, TheInterceptionKeyIsTrustedOnlyWhenGiven) {
  BrowserLaunchOptions options;
  options.profile_dir = "/tmp/cache/chromium-profile";
  // rfind with position 0 can match at the very start alone, so npos means the argument does not
  // begin with the switch, whatever value might follow.
  for (const std::string& arg : BrowserArguments(options, false))
    EXPECT_EQ(arg.rfind("--ignore-certificate-errors-spki-list", 0), std::string::npos) << arg;
  options.trusted_spki = "q0ZkCwSGNV8ZCZm2b4lCzKqPb8z3Tt5ZAP8VhgYkVZk=";
  auto args = BrowserArguments(options, false);
  EXPECT_TRUE(
      Has(args, "--ignore-certificate-errors-spki-list=q0ZkCwSGNV8ZCZm2b4lCzKqPb8z3Tt5ZAP8VhgYkVZk="));
  // Always together with a profile of its own.
  EXPECT_TRUE(Has(args, "--user-data-dir=/tmp/cache/chromium-profile"));
}

TEST(BrowserLauncherTest, DevToolsPortComesFromALocalEndpointOnly) {
  // An empty port means the endpoint is refused. The refused rows cover a host that is not
  // loopback, no port given, a scheme other than http, port 0, 99999 (above 65535) and 9x, where
  // digits are followed by something else.
  struct {
    const char* endpoint;
    std::optional<std::uint16_t> port;
  } rows[] = {
      {"http://127.0.0.1:9222", 9222}, {"http://localhost:9333/", 9333}, {"http://[::1]:9444", 9444},
      {"http://192.0.2.1:9222", {}},   {"http://127.0.0.1", {}},         {"ws://127.0.0.1:9222", {}},
      {"http://127.0.0.1:0", {}},      {"http://127.0.0.1:99999", {}},   {"http://127.0.0.1:9x", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(LocalDevToolsPort(row.endpoint), row.port) << row.endpoint;
}

// Where a process itself listens: the second way to find the launched
// browser's endpoint (a fixed port, which Chromium does not write down).
TEST(BrowserLauncherTest, FindsTheLoopbackSocketsAProcessListensOn) {
  boost::asio::io_context io;
  using boost::asio::ip::tcp;
  // Port 0 lets the kernel pick a free port. This constructor opens, binds and listens in one
  // step, so both sockets are listening before the process is examined.
  tcp::acceptor v4(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  tcp::acceptor v6(io, {boost::asio::ip::make_address("::1"), 0});
  // A connection is no listener, at either end.
  tcp::socket client(io);
  // The kernel completes the connection from the listen queue, so no accept is needed. The
  // client's end gets a port of its own, which must not show up among the listeners.
  client.connect(v4.local_endpoint());
  const auto has = [](const std::vector<HostPort>& all, const std::string& host, std::uint16_t port) {
    return std::any_of(all.begin(), all.end(),
                       [&](const HostPort& h) { return h.host == host && h.port == port; });
  };
  const auto mine = LoopbackListenersOf(::getpid());
  EXPECT_TRUE(has(mine, "127.0.0.1", v4.local_endpoint().port())) << mine.size();
  EXPECT_TRUE(has(mine, "::1", v6.local_endpoint().port())) << mine.size();
  EXPECT_FALSE(has(mine, "127.0.0.1", client.local_endpoint().port()));
  // A process that is gone has none.
  const pid_t child = ::fork();
  // _exit ends the child at once, without running the exit handlers or flushing the output buffers
  // it copied from the test process.
  if (child == 0) ::_exit(0);
  // This must hold before the wait: a failed fork returns -1, and waitpid(-1) would wait for any
  // child. Once the wait has reaped the child, not even a zombie entry is left under its pid.
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  EXPECT_TRUE(LoopbackListenersOf(child).empty());
}

// Gives each test a fresh folder with a small shell script in the place of the browser. The script
// records its arguments in the file "args", so tests can see what was passed and, by the file's
// absence, that nothing ran. Some tests overwrite the script with another behaviour.
class FakeBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempFolder("velonix-launcher");
    program_ = folder_ / "fake-chromium";
    std::ofstream script(program_);
    // Writes one argument a line, as received.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (folder_ / "args").string()
           << "\"\n";
    // The script has to be complete and closed before it is started: buffered text would be
    // missing from the file, and Linux can refuse to execute a file that is still open for
    // writing.
    script.close();
    ::chmod(program_.c_str(), 0755);
  }
  // The environment belongs to the whole process, so a VELONIX_BROWSER left set here would steer
  // the tests that run afterwards.
  void TearDown() override {
    ::unsetenv("VELONIX_BROWSER");
    std::filesystem::remove_all(folder_);
  }
  std::filesystem::path folder_;
  std::filesystem::path program_;
};

TEST_F(FakeBrowserTest, FindsTheProgramFromTheEnvironmentOrPath) {
  ::setenv("VELONIX_BROWSER", program_.c_str(), 1);
  EXPECT_EQ(FindBrowserProgram(), program_.string());
  ::setenv("VELONIX_BROWSER", (folder_ / "missing").c_str(), 1);
  // A variable that names a missing file gives an empty result; the search does not go on to some
  // other installed browser.
  EXPECT_EQ(FindBrowserProgram(), "");
  // VELONIX_BROWSER still names the missing file at this point, so this shows that a program
  // passed in takes precedence over the environment.
  EXPECT_EQ(FindBrowserProgram(program_.string()), program_.string());
  // A bare name is looked up on PATH.
  const std::filesystem::path sh = FindBrowserProgram("sh");
  EXPECT_TRUE(sh.is_absolute()) << sh;
  EXPECT_EQ(sh.filename(), "sh");
}

TEST_F(FakeBrowserTest, StartsTheBrowserWithItsArgumentsUntouched) {
  BrowserLaunchOptions options;
  options.program = program_.string();
  options.profile_dir = folder_ / "profile";
  options.devtools_port = 9555;
  // A shell would split this URL at the space, the semicolon and the pipe, and would run the touch
  // command. Passed as one plain argument, it arrives as a single line and no file "pwned"
  // appears.
  options.urls = {"http://127.0.0.1:1/a b;$(touch pwned)|`x`"};
  auto result = LaunchBrowser(options);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_GT(result.pid, 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "profile"));
  std::vector<std::string> seen;
  // The script runs on its own time, and "args" exists before it is complete. Each attempt
  // therefore reads the file from the start and succeeds once the last line is the URL, which is
  // the last argument.
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(folder_ / "args");
    seen.clear();
    for (std::string line; std::getline(in, line);) seen.push_back(line);
    return !seen.empty() && seen.back() == options.urls.back();
  }));
  // Compares the whole list, so a missing, extra, reordered or altered argument fails here.
  EXPECT_EQ(seen, BrowserArguments(options, ::geteuid() == 0));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// A browser that outlives Velonix must not hold its proxy's listening socket.
TEST_F(FakeBrowserTest, TheBrowserInheritsNoDescriptorOfVelonix) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  struct stat st {};
  ASSERT_EQ(::fstat(listening.native_handle(), &st), 0);
  // On Linux the links in /proc/<pid>/fd name a socket by its inode: for inode 12345 the text is
  // "socket:[12345]". The number is the same in every process holding the socket, so it can be
  // looked for in the browser's list.
  const std::string socket_name = "socket:[" + std::to_string(st.st_ino) + "]";
  const auto lister = folder_ / "fake-lister";
  {
    std::ofstream script(lister);
    // The shell lists its own descriptors, $$ being its pid. The list goes to a temporary name and
    // is then renamed, so as soon as "fds" exists it is complete and the wait below can test for
    // existence alone.
    script << "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > \""
           << (folder_ / "fds.tmp").string() << "\"\nmv \"" << (folder_ / "fds.tmp").string() << "\" \""
           << (folder_ / "fds").string() << "\"\n";
  }
  ::chmod(lister.c_str(), 0755);
  BrowserLaunchOptions options;
  options.program = lister.string();
  options.profile_dir = folder_ / "profile";
  auto result = LaunchBrowser(options);
  ASSERT_TRUE(result.ok) << result.message;
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(folder_ / "fds"); }));
  std::ifstream in(folder_ / "fds");
  std::vector<std::string> fds;
  for (std::string line; std::getline(in, line);) fds.push_back(line);
  // Without this an empty list would pass the next check while proving nothing.
  EXPECT_FALSE(fds.empty());
  EXPECT_EQ(std::count(fds.begin(), fds.end(), socket_name), 0) << "the browser holds " << socket_name;
}

TEST_F(FakeBrowserTest, AMissingProgramIsAClearError) {
  BrowserLaunchOptions options;
  options.program = (folder_ / "no-such-browser").string();
  options.profile_dir = folder_ / "profile";
  auto result = LaunchBrowser(options);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find("not found"), std::string::npos) << result.message;
}

// A file that cannot be opened gives an empty string, the same as an empty file, so callers can
// poll a log that does not exist yet.
std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat looks at a link itself and not at its target. The mask keeps the permission bits and drops
// the file type. A path that cannot be examined gives 0, which matches none of the modes expected
// below.
mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The profile holds cookies and history: only its user enters it.
TEST_F(FakeBrowserTest, TheProfileFolderIsPrivate) {
  // With this umask a plainly created folder would get 0777 & ~022 = 0755. A result of 0700 must
  // therefore come from the launcher and not from the umask the tests happen to run under.
  const mode_t old_umask = ::umask(022);
  const auto elsewhere = folder_ / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;  // the profile as found
    bool root_only;
    std::string refused;  // in the message; empty: launched, the folder 0700
  } rows[] = {
      {"missing", [](const std::filesystem::path&) {}, false, ""},
      {"loose",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         ::chmod(p.c_str(), 0755);
       },
       false, ""},
      {"a symbolic link",
       [&](const std::filesystem::path& p) { std::filesystem::create_directory_symlink(elsewhere, p); },
       false, "symbolic link"},
      {"a file", [](const std::filesystem::path& p) { std::ofstream(p) << "x"; }, false, "not a folder"},
      {"another user's",
       [](const std::filesystem::path& p) {
         std::filesystem::create_directory(p);
         // Giving a folder to another user needs root, hence root_only. A failed assertion leaves
         // just this lambda, not the test around it.
         ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       true, "another user"},
  };
  int n = 0;
  for (const auto& row : rows) {
    if (row.root_only && ::geteuid() != 0) continue;
    BrowserLaunchOptions options;
    options.program = program_.string();
    options.profile_dir = folder_ / ("profile-" + std::to_string(n++));
    // Clears the trace of the row before, so that an "args" file found after a refusal can only
    // come from this row's launch.
    std::filesystem::remove(folder_ / "args");
    row.make(options.profile_dir);
    const BrowserLaunchResult result = LaunchBrowser(options);
    if (row.refused.empty()) {
      ASSERT_TRUE(result.ok) << row.name << ": " << result.message;
      EXPECT_EQ(ModeOf(options.profile_dir), 0700u) << row.name;
      // Waits for the script to end; otherwise a late write of "args" could land after the next
      // row's removal and look like a browser started in spite of a refusal.
      EXPECT_TRUE(WaitUntil([&] { return LaunchedBrowserEnded(result.pid); })) << row.name;
    } else {
      EXPECT_FALSE(result.ok) << row.name;
      EXPECT_NE(result.message.find(row.refused), std::string::npos) << row.name << ": " << result.message;
      EXPECT_NE(result.message.find(options.profile_dir.string()), std::string::npos) << result.message;
      EXPECT_FALSE(std::filesystem::exists(folder_ / "args")) << row.name << ": started anyway";
    }
  }
  // chmod follows links, so tightening the profile before checking for a link would have changed
  // this folder from 0755 to 0700.
  EXPECT_EQ(ModeOf(elsewhere), 0755u) << "the link's target was changed";
  ::umask(old_umask);
}

// The browser's output goes into its profile, and nowhere a link points.
TEST_F(FakeBrowserTest, TheLogIsNeverWrittenThroughALink) {
  {
    // Replaces the fixture's script. Truncating an existing file keeps its mode, so it stays
    // executable, and the closing brace closes the stream before the launch.
    std::ofstream script(program_);
    script << "#!/bin/sh\necho 'the browser speaks'\n";
  }
  const auto victim = folder_ / "victim";
  std::ofstream(victim) << "";
  BrowserLaunchOptions options;
  options.program = program_.string();
  options.profile_dir = folder_ / "profile";
  // An empty string means success. The folder is made ahead of the launch so that the link can be
  // put where the log will go.
  ASSERT_EQ(PrepareProfileFolder(options.profile_dir), "");
  const auto log = options.profile_dir / "browser.log";
  std::filesystem::create_symlink(victim, log);
  const BrowserLaunchResult refused = LaunchBrowser(options);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find(log.string()), std::string::npos) << refused.message;
  EXPECT_EQ(ReadAll(victim), "");
  // A real file, looser than it should be: written, and tightened.
  std::filesystem::remove(log);
  std::ofstream(log) << "an earlier run\n";
  ::chmod(log.c_str(), 0644);
  const BrowserLaunchResult result = LaunchBrowser(options);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_TRUE(WaitUntil([&] { return LaunchedBrowserEnded(result.pid); }));
  // The log is appended to, so the earlier run's text stays in front of the new output. The wait
  // above makes sure the script has finished writing.
  EXPECT_EQ(ReadAll(log), "an earlier run\nthe browser speaks\n");
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_EQ(ReadAll(victim), "");
}

TEST(BrowserLauncherTest, ReadsTheEndpointTheBrowserWroteIntoItsProfile) {
  TempFolder profile("velonix-active-port");
  // The file holds the port on the first line and the browser's path on the second; a final
  // newline is optional. Refused are a missing path, ports outside 1 to 65535 (0, 70000, -1), a
  // path that is not under /devtools/browser/, an empty id, and an id with slashes, dots or a
  // space.
  struct {
    const char* text;
    std::optional<ActiveDevTools> expected;
  } rows[] = {
      {"41234\n/devtools/browser/1af458cc-454b-4c57-a309-f5ea0896c6bd",
       ActiveDevTools{41234, "/devtools/browser/1af458cc-454b-4c57-a309-f5ea0896c6bd"}},
      {"41234\n/devtools/browser/abc\n", ActiveDevTools{41234, "/devtools/browser/abc"}},
      {"41234\n", {}},
      {"41234", {}},
      {"0\n/devtools/browser/abc", {}},
      {"70000\n/devtools/browser/abc", {}},
      {"-1\n/devtools/browser/abc", {}},
      {"41234\n/devtools/page/abc", {}},
      {"41234\n/devtools/browser/", {}},
      {"41234\n/devtools/browser/../../json/close", {}},
      {"41234\n/devtools/browser/a b", {}},
      {"", {}},
  };
  for (const auto& row : rows) {
    std::ofstream(profile.path() / "DevToolsActivePort", std::ios::trunc) << row.text;
    EXPECT_EQ(ReadDevToolsActivePort(profile.path()), row.expected) << row.text;
  }
  std::filesystem::remove(profile.path() / "DevToolsActivePort");
  EXPECT_FALSE(ReadDevToolsActivePort(profile.path()).has_value());
}

// At Velonix's exit only the browser it started is asked to close: not the
// program that held the port it asked for (the user's own Chromium, say), nor
// the one an earlier run's DevToolsActivePort names.
TEST_F(FakeBrowserTest, AtTheEndOnlyItsOwnBrowserIsAskedToClose) {
  ListeningRecorder theirs;  // another program's DevTools endpoint
  ListeningRecorder ours;    // where the fake browser says it listens
  const std::string path = "/devtools/browser/5f595ac7-6cbd-43b1-a997-23481704bc9e";
  // In the first row the browser writes no endpoint, so neither recorder may see a request,
  // although one of them owns the asked port. In the second row it names the port of "ours", which
  // must receive exactly one request for that path: a WebSocket opens with an HTTP GET.
  struct {
    const char* name;
    std::uint16_t asked;
    std::string writes;  // what the browser writes into DevToolsActivePort
    std::vector<std::string> ours_sees;
  } rows[] = {
      {"the asked port is another program's", theirs.port(), "", {}},
      {"it took a port of its own",
       0,
       std::to_string(ours.port()) + "\n" + path,
       {"GET " + path + " HTTP/1.1"}},
  };
  int n = 0;
  for (const auto& row : rows) {
    BrowserLaunchOptions options;
    options.program = (folder_ / ("fake-chromium-" + std::to_string(n))).string();
    options.profile_dir = folder_ / ("profile-" + std::to_string(n++));
    options.devtools_port = row.asked;
    {
      // Writes its endpoint as Chromium does for port 0, then runs until SIGTERM.
      std::ofstream script(options.program);
      // Takes the profile folder from the script's own arguments: the expansion strips the prefix,
      // so --user-data-dir=/x leaves /x.
      script << "#!/bin/sh\ntrap 'exit 0' TERM\nfor a in \"$@\"; do case \"$a\" in --user-data-dir=*) "
                "dir=\"${a#--user-data-dir=}\";; esac; done\n";
      if (!row.writes.empty()) script << "printf '%s' '" << row.writes << "' > \"$dir/DevToolsActivePort\"\n";
      // "up" is printed after the endpoint is written, so seeing it in the log means
      // DevToolsActivePort is in its final state. The sleep is short because a shell runs its trap
      // only after the current command has ended.
      script << "echo up\nwhile :; do sleep 0.1; done\n";
    }
    ::chmod(options.program.c_str(), 0755);
    // An earlier run's endpoint, now the other program's port.
    ASSERT_EQ(PrepareProfileFolder(options.profile_dir), "");
    std::ofstream(options.profile_dir / "DevToolsActivePort")
        << theirs.port() << "\n/devtools/browser/2c0bd5e0-0000-4000-8000-000000000000";
    const BrowserLaunchResult result = LaunchBrowser(options);
    ASSERT_TRUE(result.ok) << row.name << ": " << result.message;
    ASSERT_TRUE(WaitUntil([&] { return ReadAll(options.profile_dir / "browser.log") == "up\n"; }))
        << row.name;
    if (row.writes.empty()) {
      // The launch itself must have removed the file planted above, as this script wrote none. Had
      // it stayed, closing would have gone to the other program's port.
      EXPECT_FALSE(ReadDevToolsActivePort(options.profile_dir).has_value()) << row.name;
    }
    // The fake browser does not react to a DevTools request, so in both rows it ends through a
    // signal. The 20 seconds allowed below leave ample room for the 2000 ms passed here.
    auto closed = std::async(std::launch::async, [&] {
      return CloseLaunchedBrowser(result.pid, options.profile_dir, std::chrono::milliseconds(2000));
    });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready) << row.name;
    EXPECT_TRUE(closed.get()) << row.name;
    EXPECT_TRUE(LaunchedBrowserEnded(result.pid)) << row.name;
    EXPECT_EQ(theirs.Requests(), std::vector<std::string>{}) << row.name << ": the other program was asked";
    EXPECT_EQ(ours.Requests(), row.ours_sees) << row.name;
  }
}

// The page URLs the browser on this DevTools port has open; empty when it
// does not answer.
std::vector<std::string> OpenPages(std::uint16_t port) {
  std::vector<std::string> pages;
  try {
    const auto answer = devtools::HttpCall({"127.0.0.1", port}, "GET", "/json/list", std::chrono::seconds(2));
    if (answer.status != 200) return pages;
    // Text that is not JSON throws and ends in the handler below, so a browser still starting up
    // counts as having no pages. The list also names targets such as workers, which the type check
    // leaves out.
    for (const auto& target : nlohmann::json::parse(answer.body)) {
      if (target.value("type", "") == "page") pages.push_back(target.value("url", ""));
    }
  } catch (const std::exception&) {
  }
  return pages;
}

bool HasPage(std::uint16_t port, const std::string& url) {
  const auto pages = OpenPages(port);
  return std::find(pages.begin(), pages.end(), url) != pages.end();
}

// A real headless Chromium started as --launch-browser does, through the
// proxy: closed at Velonix's exit, it is gone, and the next launch brings its
// tab back.
TEST(LaunchedChromium, IsClosedAtTheEndAndItsTabsComeBackAtTheNextLaunch) {
  VELONIX_REQUIRE_CHROMIUM();
  const auto folder = MakeTempFolder("velonix-launched");
  OriginServer origin;
  OriginResponse page;
  page.headers = {{"Content-Type", "text/html"}};
  page.body = "<html><head><title>Kept tab</title></head><body>kept</body></html>";
  origin.Route("/kept.html", page);
  CacheStore store(folder / "store");
  CachingProxyOptions proxy_options;
  proxy_options.listen_host = "127.0.0.1";
  proxy_options.listen_port = 0;
  proxy_options.upstream_from_environment = false;
  CachingProxy proxy(store, proxy_options);
  ASSERT_TRUE(proxy.Start().ok);

  BrowserLaunchOptions options;
  options.program = HeadlessChromium::Program();
  options.profile_dir = folder / "chromium-profile";
  // A fixed port, because the test asks the endpoint itself and uses the same options for both
  // launches. Chromium then writes no DevToolsActivePort, so closing has to find the endpoint by
  // the sockets the process listens on.
  options.devtools_port = FreePort();
  options.proxy_port = proxy.port();
  options.extra_args = {"--headless=new",
                        "--disable-gpu",
                        "--disable-background-networking",
                        "--disable-component-update",
                        "--disable-sync",
                        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"};
  const std::string kept = origin.Url("/kept.html");

  BrowserLaunchResult first = LaunchBrowser(options);
  ASSERT_TRUE(first.ok) << first.message;
  ASSERT_TRUE(WaitUntil([&] { return !OpenPages(options.devtools_port).empty(); }, std::chrono::seconds(45)))
      << "the browser's DevTools endpoint did not answer";
  // Chromium's /json/new opens a tab for the URL after the question mark and demands PUT.
  ASSERT_EQ(devtools::HttpCall({"127.0.0.1", options.devtools_port}, "PUT", "/json/new?" + kept,
                               std::chrono::seconds(5))
                .status,
            200);
  // Both are needed: the hit shows that the page was really fetched, and the list shows that the
  // tab has taken its URL, before the browser is closed and its session has to be restored.
  ASSERT_TRUE(
      WaitUntil([&] { return origin.Hits("/kept.html") >= 1 && HasPage(options.devtools_port, kept); },
                std::chrono::seconds(30)));

  // Velonix's exit.
  auto closed =
      std::async(std::launch::async, [&] { return CloseLaunchedBrowser(first.pid, options.profile_dir); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(LaunchedBrowserEnded(first.pid));
  EXPECT_TRUE(OpenPages(options.devtools_port).empty());
  // Its log, for the message when the tab does not come back.
  std::ifstream log(options.profile_dir / "browser.log");
  // Read before the second launch, which appends to the same log, so the text covers the first run
  // alone.
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());

  // The next launch, without any page named, opens the tab again.
  BrowserLaunchResult second = LaunchBrowser(options);
  ASSERT_TRUE(second.ok) << second.message;
  // options.urls is still empty, so the tab can only come from the session kept in the profile,
  // which --restore-last-session reopens.
  const bool restored =
      WaitUntil([&] { return HasPage(options.devtools_port, kept); }, std::chrono::seconds(45));
  // Taken while the browser still runs, as the list would be empty after the close. The result is
  // checked after closing, so a failure leaves no browser behind.
  const auto pages = OpenPages(options.devtools_port);
  EXPECT_TRUE(CloseLaunchedBrowser(second.pid, options.profile_dir));
  EXPECT_TRUE(restored) << "open pages: " << ::testing::PrintToString(pages) << "\nbrowser log:\n" << text;
  proxy.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// The user's own Chromium holds the port the launcher was asked for (or not):
// at Velonix's exit the browser it started ends, and the user's stays open.
TEST(LaunchedChromium, AtTheEndTheUsersOwnChromiumStaysOpen) {
  VELONIX_REQUIRE_CHROMIUM();
  ChromiumOptions users_options;
  users_options.port = FreePort();
  HeadlessChromium users(users_options);
  const std::string users_tab = users.OpenTab("about:blank");
  const auto folder = MakeTempFolder("velonix-launched-beside");
  struct {
    const char* name;
    std::uint16_t asked;
  } rows[] = {
      {"asked for the user's port", users.port()},
      {"on a port of its own", 0},
  };
  int n = 0;
  for (const auto& row : rows) {
    BrowserLaunchOptions options;
    options.program = HeadlessChromium::Program();
    options.profile_dir = folder / ("chromium-profile-" + std::to_string(n++));
    options.devtools_port = row.asked;
    options.proxy_port = FreePort();  // no page is loaded
    options.extra_args = {"--headless=new",
                          "--disable-gpu",
                          "--disable-background-networking",
                          "--disable-component-update",
                          "--disable-sync",
                          "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"};
    const BrowserLaunchResult ours = LaunchBrowser(options);
    ASSERT_TRUE(ours.ok) << row.name << ": " << ours.message;
    const auto log = options.profile_dir / "browser.log";
    // Up: it says where its DevTools listen (beside the user's: on ::1), or that they cannot.
    ASSERT_TRUE(WaitUntil(
        [&] {
          const std::string text = ReadAll(log);
          return text.find("DevTools listening on") != std::string::npos ||
                 text.find("Cannot start http server for devtools") != std::string::npos;
        },
        std::chrono::seconds(45)))
        << row.name << ": " << ReadAll(log);
    if (row.asked == 0) {
      std::optional<ActiveDevTools> active;
      // Repeats the read because the file may be absent or half written at first; a port without
      // its path gives no value.
      ASSERT_TRUE(WaitUntil([&] {
        return (active = ReadDevToolsActivePort(options.profile_dir)).has_value();
      })) << row.name;
      EXPECT_NE(active->port, users.port());
      const auto version = nlohmann::json::parse(
          devtools::HttpCall({"127.0.0.1", active->port}, "GET", "/json/version", std::chrono::seconds(5))
              .body);
      // The running browser reports the same path as the file, so the file belongs to this browser
      // and not to another one that happens to use the port.
      EXPECT_EQ(devtools::DevToolsPathOf(version.at("webSocketDebuggerUrl").get<std::string>()),
                active->browser_path)
          << row.name;
    } else {
      EXPECT_FALSE(ReadDevToolsActivePort(options.profile_dir).has_value()) << row.name;
    }
    // Velonix's exit.
    auto closed =
        std::async(std::launch::async, [&] { return CloseLaunchedBrowser(ours.pid, options.profile_dir); });
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready) << row.name;
    EXPECT_TRUE(closed.get()) << row.name;
    EXPECT_TRUE(LaunchedBrowserEnded(ours.pid)) << row.name;
    // The user's browser is still there, its tab with it.
    EXPECT_EQ(::kill(users.pid(), 0), 0) << row.name << ": the user's browser was closed";
    EXPECT_TRUE(HasPage(users.port(), "about:blank")) << row.name;
  }
  EXPECT_FALSE(users_tab.empty());
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// A browser that ignores the polite requests is killed after the wait.
TEST_F(FakeBrowserTest, ABrowserThatWillNotCloseIsKilledAfterTheWait) {
  std::ofstream script(program_);
  // An empty trap makes the shell ignore SIGTERM, and the sleep it starts inherits that, so the
  // request to end has no effect on either.
  script << "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n";
  script.close();
  BrowserLaunchOptions options;
  options.program = program_.string();
  options.profile_dir = folder_ / "profile";
  auto result = LaunchBrowser(options);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_FALSE(LaunchedBrowserEnded(result.pid));
  // No DevTools endpoint in its profile: SIGTERM, ignored; then SIGKILL.
  auto closed = std::async(std::launch::async, [&] {
    // 300 ms keeps the test short, as this script uses up the whole wait.
    return CloseLaunchedBrowser(result.pid, options.profile_dir, std::chrono::milliseconds(300));
  });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // A browser that had to be killed counts as closed as well: the result tells that it is gone,
  // not that it went willingly.
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(LaunchedBrowserEnded(result.pid));
}

}  // namespace
}  // namespace velonix::testing
