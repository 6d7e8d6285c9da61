// Starting Chromium for --launch-browser: where it is found, what it is told,
// and that its arguments reach it as they are (no shell in between).
#include "platform/proxy/browser_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/devtools/devtools_http.h"
#include "proxy/proxy_fixture.h"
#include "support/chromium.h"
#include "support/loopback.h"

namespace velonix::testing {
namespace {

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
  options.proxy_host = "::1";
  EXPECT_TRUE(Has(BrowserArguments(options, false), "--proxy-server=http://[::1]:8444"));
}

TEST(BrowserLauncherTest, TheInterceptionKeyIsTrustedOnlyWhenGiven) {
  BrowserLaunchOptions options;
  options.profile_dir = "/tmp/cache/chromium-profile";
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

class FakeBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = MakeTempFolder("velonix-launcher");
    program_ = folder_ / "fake-chromium";
    std::ofstream script(program_);
    // Writes one argument a line, as received.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" << (folder_ / "args").string()
           << "\"\n";
    script.close();
    ::chmod(program_.c_str(), 0755);
  }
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
  EXPECT_EQ(FindBrowserProgram(), "");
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
  options.urls = {"http://127.0.0.1:1/a b;$(touch pwned)|`x`"};
  auto result = LaunchBrowser(options);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_GT(result.pid, 0);
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "profile"));
  std::vector<std::string> seen;
  ASSERT_TRUE(WaitUntil([&] {
    std::ifstream in(folder_ / "args");
    seen.clear();
    for (std::string line; std::getline(in, line);) seen.push_back(line);
    return !seen.empty() && seen.back() == options.urls.back();
  }));
  EXPECT_EQ(seen, BrowserArguments(options, ::geteuid() == 0));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// A browser that outlives Velonix must not hold its proxy's listening socket.
TEST_F(FakeBrowserTest, TheBrowserInheritsNoDescriptorOfVelonix) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor listening(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  struct stat st {};
  ASSERT_EQ(::fstat(listening.native_handle(), &st), 0);
  const std::string socket_name = "socket:[" + std::to_string(st.st_ino) + "]";
  const auto lister = folder_ / "fake-lister";
  {
    std::ofstream script(lister);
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

// The page URLs the browser on this DevTools port has open; empty when it
// does not answer.
std::vector<std::string> OpenPages(std::uint16_t port) {
  std::vector<std::string> pages;
  try {
    const auto answer = devtools::HttpCall({"127.0.0.1", port}, "GET", "/json/list", std::chrono::seconds(2));
    if (answer.status != 200) return pages;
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
  ASSERT_EQ(devtools::HttpCall({"127.0.0.1", options.devtools_port}, "PUT", "/json/new?" + kept,
                               std::chrono::seconds(5))
                .status,
            200);
  ASSERT_TRUE(
      WaitUntil([&] { return origin.Hits("/kept.html") >= 1 && HasPage(options.devtools_port, kept); },
                std::chrono::seconds(30)));

  // Velonix's exit.
  auto closed =
      std::async(std::launch::async, [&] { return CloseLaunchedBrowser(first.pid, options.devtools_port); });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(LaunchedBrowserEnded(first.pid));
  EXPECT_TRUE(OpenPages(options.devtools_port).empty());
  // Its log, for the message when the tab does not come back.
  std::ifstream log(options.profile_dir / "browser.log");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());

  // The next launch, without any page named, opens the tab again.
  BrowserLaunchResult second = LaunchBrowser(options);
  ASSERT_TRUE(second.ok) << second.message;
  const bool restored =
      WaitUntil([&] { return HasPage(options.devtools_port, kept); }, std::chrono::seconds(45));
  const auto pages = OpenPages(options.devtools_port);
  EXPECT_TRUE(CloseLaunchedBrowser(second.pid, options.devtools_port));
  EXPECT_TRUE(restored) << "open pages: " << ::testing::PrintToString(pages) << "\nbrowser log:\n" << text;
  proxy.Stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// A browser that ignores the polite requests is killed after the wait.
TEST_F(FakeBrowserTest, ABrowserThatWillNotCloseIsKilledAfterTheWait) {
  std::ofstream script(program_);
  script << "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 1; done\n";
  script.close();
  BrowserLaunchOptions options;
  options.program = program_.string();
  options.profile_dir = folder_ / "profile";
  auto result = LaunchBrowser(options);
  ASSERT_TRUE(result.ok) << result.message;
  EXPECT_FALSE(LaunchedBrowserEnded(result.pid));
  // Nothing listens on this DevTools port: SIGTERM, ignored; then SIGKILL.
  auto closed = std::async(std::launch::async, [&] {
    return CloseLaunchedBrowser(result.pid, FreePort(), std::chrono::milliseconds(300));
  });
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(closed.get());
  EXPECT_TRUE(LaunchedBrowserEnded(result.pid));
}

}  // namespace
}  // namespace velonix::testing
