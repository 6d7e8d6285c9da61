// Which layer an address gets: by its form, or for a bare host:port by asking
// a real headless Chromium and a real headless Firefox.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/browsers/chosen_browser.h"
#include "platform/platform_error.h"
#include "support/chromium.h"
#include "support/firefox.h"
#include "support/loopback.h"
#include "support/origin_server.h"
#include "support/watchdog.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;

const char* Name(BrowserKind kind) {
  switch (kind) {
    case BrowserKind::kDevTools:
      return "DevTools";
    case BrowserKind::kBidi:
      return "BiDi";
    case BrowserKind::kUnknown:
      break;
  }
  return "unknown";
}

TEST(BrowserChoice, TheFormOfTheAddressNamesTheLayer) {
  struct {
    const char* address;
    BrowserKind kind;
  } rows[] = {
      {"http://127.0.0.1:9222", BrowserKind::kDevTools},   {"http://localhost:9333/", BrowserKind::kDevTools},
      {"ws://127.0.0.1:9222/session", BrowserKind::kBidi}, {"ws://[::1]:4444", BrowserKind::kBidi},
      {"127.0.0.1:9222", BrowserKind::kUnknown},           {"[::1]:9222", BrowserKind::kUnknown},
  };
  for (const auto& row : rows) EXPECT_STREQ(Name(KindOfAddress(row.address)), Name(row.kind)) << row.address;
  for (const char* bad : {"", "127.0.0.1", "ftp://127.0.0.1:21", "ws://127.0.0.1:9222/json", "a b:1",
                          "127.0.0.1:99999", "wss://127.0.0.1:1/session"})
    EXPECT_THROW(KindOfAddress(bad), PlatformError) << bad;
}

TEST(BrowserChoice, NothingThatIsNoBrowserIsTakenForOne) {
  Watchdog watchdog(60, "probing what is no browser");
  OriginServer origin;  // answers 404 to both questions
  EXPECT_EQ(ProbeBrowser("127.0.0.1", origin.port(), 1500ms), BrowserKind::kUnknown);
  EXPECT_EQ(ProbeBrowser("127.0.0.1", FreePort(), 1500ms), BrowserKind::kUnknown);

  ChosenBrowser::Options options;
  options.endpoint = "127.0.0.1:" + std::to_string(FreePort());
  options.probe_interval = 100ms;
  ChosenBrowser browser(options);
  EXPECT_EQ(browser.Count(), 0);
  EXPECT_THROW(browser.Item(0), PlatformError);
  EXPECT_FALSE(browser.Connected());
  EXPECT_EQ(browser.Kind(), BrowserKind::kUnknown);
  EXPECT_THROW(browser.SetEndpoint("nonsense"), PlatformError);
  EXPECT_EQ(browser.Endpoint(), options.endpoint) << "a refused address changes nothing";
}

// The page URLs the chosen layer sees once it has picked one.
std::vector<std::string> SeenUrls(ChosenBrowser& browser, const std::string& wanted) {
  std::vector<std::string> urls;
  HeadlessChromium::WaitFor(
      [&] {
        urls.clear();
        try {
          const long n = browser.Count();
          for (long i = 0; i < n; ++i) urls.push_back(browser.Item(i)->LocationURL());
        } catch (const PlatformError&) {
        }
        return std::find(urls.begin(), urls.end(), wanted) != urls.end();
      },
      45s);
  return urls;
}

OriginResponse Page() {
  OriginResponse page;
  page.headers = {{"Content-Type", "text/html"}};
  page.body = "<html><head><title>Probed</title></head><body><a href=\"/x\">x</a></body></html>";
  return page;
}

TEST(BrowserChoice, ABareAddressOfChromiumGetsTheDevToolsLayer) {
  VELONIX_REQUIRE_CHROMIUM();
  Watchdog watchdog(120, "probing Chromium");
  OriginServer origin;
  origin.Route("/probed.html", Page());
  HeadlessChromium chromium;
  chromium.OpenTab(origin.Url("/probed.html"));
  EXPECT_STREQ(Name(ProbeBrowser("127.0.0.1", chromium.port())), "DevTools");

  ChosenBrowser::Options options;
  options.endpoint = "127.0.0.1:" + std::to_string(chromium.port());
  ChosenBrowser browser(options);
  const auto urls = SeenUrls(browser, origin.Url("/probed.html"));
  EXPECT_STREQ(Name(browser.Kind()), "DevTools");
  EXPECT_TRUE(browser.Connected());
  EXPECT_TRUE(std::find(urls.begin(), urls.end(), origin.Url("/probed.html")) != urls.end())
      << ::testing::PrintToString(urls);
}

TEST(BrowserChoice, ABareAddressOfFirefoxGetsTheBidiLayerAndGivesItsSessionBack) {
  VELONIX_REQUIRE_FIREFOX();
  Watchdog watchdog(120, "probing Firefox");
  OriginServer origin;
  origin.Route("/probed.html", Page());
  FirefoxOptions firefox_options;
  firefox_options.urls = {origin.Url("/probed.html")};
  HeadlessFirefox firefox(firefox_options);
  // The question opens no session: the layer after it still gets Firefox's only one.
  EXPECT_STREQ(Name(ProbeBrowser("127.0.0.1", firefox.port())), "BiDi");
  EXPECT_STREQ(Name(ProbeBrowser("127.0.0.1", firefox.port())), "BiDi");

  ChosenBrowser::Options options;
  options.endpoint = "127.0.0.1:" + std::to_string(firefox.port());
  auto browser = std::make_unique<ChosenBrowser>(options);
  auto urls = SeenUrls(*browser, origin.Url("/probed.html"));
  EXPECT_STREQ(Name(browser->Kind()), "BiDi");
  EXPECT_TRUE(browser->Connected());
  EXPECT_TRUE(std::find(urls.begin(), urls.end(), origin.Url("/probed.html")) != urls.end())
      << ::testing::PrintToString(urls);

  // Closed, it ends its session: the next watcher is let in.
  browser->Close();
  EXPECT_EQ(browser->Count(), 0);
  options.endpoint = firefox.Endpoint();
  ChosenBrowser next(options);
  urls = SeenUrls(next, origin.Url("/probed.html"));
  EXPECT_TRUE(next.Connected());
  EXPECT_TRUE(std::find(urls.begin(), urls.end(), origin.Url("/probed.html")) != urls.end())
      << ::testing::PrintToString(urls);
}

}  // namespace
}  // namespace velonix::testing
