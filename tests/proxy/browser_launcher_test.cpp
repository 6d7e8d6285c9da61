// Starting Chromium for --launch-browser: where it is found, what it is told,
// and that its arguments reach it as they are (no shell in between).
#include "platform/proxy/browser_launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "proxy/proxy_fixture.h"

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
  EXPECT_FALSE(Has(args, "--no-sandbox"));
  EXPECT_EQ(args.back(), "http://127.0.0.1:8000/");
  EXPECT_TRUE(Has(BrowserArguments(options, true), "--no-sandbox"));
  options.proxy_host = "::1";
  EXPECT_TRUE(Has(BrowserArguments(options, false), "--proxy-server=http://[::1]:8444"));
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

TEST_F(FakeBrowserTest, AMissingProgramIsAClearError) {
  BrowserLaunchOptions options;
  options.program = (folder_ / "no-such-browser").string();
  options.profile_dir = folder_ / "profile";
  auto result = LaunchBrowser(options);
  EXPECT_FALSE(result.ok);
  EXPECT_NE(result.message.find("not found"), std::string::npos) << result.message;
}

}  // namespace
}  // namespace velonix::testing
