// The fixture of the browser-layer table (browser_layer_test.cpp) and of the
// watch pass on the real layers (watch_pass_test.cpp): one headless browser
// of the parameter's kind, its layer, a local origin on 127.0.0.1 and a
// second one reached as "localhost" (another site), and pages that drive
// themselves (ControlledPage).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "browser_fixture.h"
#include "browser_under_test.h"
#include "support/origin_server.h"
#include "support/watchdog.h"
#include "window_lookup.h"

namespace velonix::testing {

struct BrowserKind {
  const char* name;
  std::unique_ptr<BrowserUnderTest> (*make)();
};

inline void PrintTo(const BrowserKind& kind, std::ostream* out) { *out << kind.name; }

class BrowserLayerTest : public ::testing::TestWithParam<BrowserKind> {
 protected:
  void SetUp() override {
    driver = GetParam().make();
    if (!driver->Installed()) GTEST_SKIP() << GetParam().name << " is not installed; run scripts/setup.sh";
    watchdog =
        std::make_unique<Watchdog>(150s, ::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  void TearDown() override {
    gate.Release();
    browser.reset();
    if (driver) driver->Stop();
  }

  // Starts the browser on these tabs and the layer on it.
  void Start(const std::vector<std::string>& urls) {
    driver->Start(urls);
    browser = driver->MakeLayer(driver->Endpoint(), BrowserUnderTest::Timing::kTest);
  }

  std::unique_ptr<LayerUnderTest> QuickLayer(const std::string& host_port) const {
    return driver->MakeLayer(driver->EndpointAt(host_port), BrowserUnderTest::Timing::kQuick);
  }

  std::string Remote(const std::string& path) const {
    return "http://localhost:" + std::to_string(other.port()) + path;
  }

  // Sends a command to the controlled page `name` (on `origin`).
  void Tell(const std::string& name, const std::string& command) {
    OriginResponse response;
    response.headers = {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}};
    response.body = std::to_string(++sequence[name]) + " " + command;
    origin.Route("/cmd/" + name, response);
  }

  // The visibility the page `name` reported last ("" before any).
  std::string Visibility(const std::string& name) const {
    std::string last;
    for (const auto& request : origin.Requests())
      if (request.target.starts_with("/vis/" + name + "?")) last = request.target.substr(name.size() + 6);
    return last;
  }

  // Waits until the controlled page `name` showing `url` is the front tab.
  bool WaitFront(const std::string& name, const std::string& url) {
    if (!HeadlessChromium::WaitFor([&] { return Visibility(name) == "visible"; })) return false;
    if (driver->ListedFirst()) return HeadlessChromium::WaitFor([&] { return driver->ListedFirst() == url; });
    return true;
  }

  // Tells the controlled page `name` showing `url` to close and waits until
  // it has gone: it left the browser's own list where there is one (headless
  // Chromium sends no beacon from a tab that closes itself), else its page
  // said goodbye.
  bool CloseAndWait(const std::string& name, const std::string& url) {
    Tell(name, "close");
    if (driver->ListedFirst()) return driver->WaitUnlisted(url);
    return HeadlessChromium::WaitFor([&] { return origin.Hits("/bye/" + name) > 0; });
  }

  // Waits, round after round of the layer, until `condition` holds.
  bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    return EventuallyOn(*browser, condition, timeout);
  }

  long CountOr(long otherwise) {
    try {
      return browser->Count();
    } catch (const PlatformError&) {
      return otherwise;
    }
  }

  std::vector<std::string> WindowUrls() { return WindowUrlsOf(*browser); }

  // The window showing `url` in the latest snapshot whose document was read
  // and is complete, or null.
  std::shared_ptr<BrowserWindow> LoadedWindow(const std::string& url) {
    return LoadedWindowOf(*browser, url);
  }

  // The window showing `url` that is still loading, or null.
  std::shared_ptr<BrowserWindow> BusyWindow(const std::string& url) { return BusyWindowOf(*browser, url); }

  // Waits until the layer has read the page complete (and, when given, with
  // its title: the browser reports a title a moment after the page shows it).
  std::shared_ptr<BrowserWindow> WaitLoaded(const std::string& url, const std::string& title = {}) {
    bool in_time = false;
    auto found = WaitLoadedOn(*browser, url, title, &in_time);
    if (!in_time)
      std::fprintf(stderr, "waited in vain for %s; the layer saw: %s (%s)\n", url.c_str(),
                   ::testing::PrintToString(WindowUrls()).c_str(), browser->LatestError().c_str());
    return found;
  }

  static std::vector<std::string> Links(BrowserDocument& document) { return LinksOf(document); }

  static std::vector<std::string> FrameUrls(BrowserDocument& document) { return FrameUrlsOf(document); }

  std::unique_ptr<BrowserUnderTest> driver;
  std::unique_ptr<Watchdog> watchdog;  // outlasts the browser and the servers
  Gate gate;                           // outlives the servers, whose threads may wait on it
  OriginServer origin;
  OriginServer other;  // reached as "localhost": another site, its frames in their own process
  std::map<std::string, int> sequence;
  std::unique_ptr<LayerUnderTest> browser;
};

inline std::unique_ptr<BrowserUnderTest> MakeChromium() { return std::make_unique<ChromiumUnderTest>(); }
inline std::unique_ptr<BrowserUnderTest> MakeFirefox() { return std::make_unique<FirefoxUnderTest>(); }

// Both browsers, for INSTANTIATE_TEST_SUITE_P(, Suite, BrowserKinds(), BrowserKindName).
inline ::testing::internal::ParamGenerator<BrowserKind> BrowserKinds() {
  return ::testing::Values(BrowserKind{"Chromium", &MakeChromium}, BrowserKind{"Firefox", &MakeFirefox});
}
inline std::string BrowserKindName(const ::testing::TestParamInfo<BrowserKind>& info) {
  return info.param.name;
}

}  // namespace velonix::testing
