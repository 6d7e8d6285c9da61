// The whole program with a real browser: headless Chromium uses Velonix's
// proxy, Velonix watches it through DevTools and prefetches the links of the
// page it shows; following a link is then answered without the origin. The
// same with the Firefox that Velonix launches itself, watched over BiDi.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/launch/browser_launcher.h"
#include "platform/launch/firefox_launcher.h"
#include "platform/store/cache_store.h"
#include "support/chromium.h"
#include "support/firefox.h"
#include "support/loopback.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "support/test_pages.h"
#include "support/velonix_process.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;

struct StatusSeen {
  std::string line;  // after "status: "
  long served = -1;  // the answers from the store it counts
};

// The last status line of the program's log.
StatusSeen LastStatus(const std::string& log) {
  StatusSeen seen;
  const std::string marker = "status: ";
  const std::size_t at = log.rfind(marker);
  if (at == std::string::npos) return seen;
  const std::size_t from = at + marker.size();
  seen.line = log.substr(from, log.find('\n', from) - from);
  const std::size_t store = seen.line.find(" from the store");
  if (store == std::string::npos) return seen;
  const std::size_t number = seen.line.rfind(", ", store);
  if (number != std::string::npos) seen.served = std::atol(seen.line.c_str() + number + 2);
  return seen;
}

TEST(BrowseThroughProxyTest, AFollowedLinkIsAnsweredWithoutTheOrigin) {
  VELONIX_REQUIRE_CHROMIUM();
  const std::filesystem::path program = VelonixProgram();
  ASSERT_FALSE(program.empty()) << "run through ctest, which sets VELONIX_BINARY_DIR";
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built";

  OriginServer origin;
  origin.SetExtraDelay(100ms);
  const OriginResponse gif = GifImage();
  origin.Route("/favicon.ico", NotFound());
  origin.Route("/index.html", HtmlPage("<html><head><title>Start</title></head><body>"
                                       "<a href=\"/next.html\">next</a> <a href=\"/other.html\">other</a>"
                                       "</body></html>"));
  origin.Route("/next.html", HtmlPage("<html><head><title>Next page</title></head><body>"
                                      "<img SRC=\"/one.gif\"><img SRC=\"/two.gif\"></body></html>"));
  origin.Route("/other.html", HtmlPage("<html><head><title>Other</title></head><body>other</body></html>"));
  origin.Route("/one.gif", gif);
  origin.Route("/two.gif", gif);

  TempFolder home_folder("velonix-e2e");
  const std::filesystem::path home = home_folder.path();
  const auto cache_dir = home / "store";
  const std::uint16_t proxy_port = FreePort();
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port);

  ChromiumOptions browser_options;
  browser_options.extra_args = {"--proxy-server=http://" + proxy, "--proxy-bypass-list=<-loopback>"};
  HeadlessChromium browser(browser_options);

  VelonixProcess velonix(
      program, home,
      {"--browser", browser.Endpoint(), "--listen", proxy, "--cache-dir", cache_dir.string(), "--verbose"});
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return Accepts(proxy_port) || !velonix.Running(); }, 60s));
  ASSERT_TRUE(velonix.Running()) << ReadTextFile(home / "velonix.log");

  const std::string tab = browser.OpenTab(origin.Url("/index.html"));
  ASSERT_TRUE(browser.WaitForLoad(tab));
  EXPECT_EQ(browser.Evaluate(tab, "document.title"), "\"Start\"");
  EXPECT_GE(origin.Hits("/index.html"), 1u) << "the page itself comes from the origin";

  // The program finds the page's links and loads them, with the images of
  // the linked page, into the store.
  CacheStore store(cache_dir);
  const std::vector<std::string> expected = {origin.Url("/next.html"), origin.Url("/other.html"),
                                             origin.Url("/one.gif"), origin.Url("/two.gif")};
  const bool prefetched = HeadlessChromium::WaitFor(
      [&] {
        for (const auto& url : expected)
          if (!store.Contains(url)) return false;
        return true;
      },
      90s);
  std::string missing;
  for (const auto& url : expected)
    if (!store.Contains(url)) missing += url + " ";
  ASSERT_TRUE(prefetched) << "not in the store: " << missing << "\n" << ReadTextFile(home / "velonix.log");

  // Following the link: the browser's requests are answered from the store.
  origin.ClearLog();
  browser.Navigate(tab, origin.Url("/next.html"));
  ASSERT_TRUE(
      HeadlessChromium::WaitFor([&] { return browser.Evaluate(tab, "document.title") == "\"Next page\""; }));
  ASSERT_TRUE(browser.WaitForLoad(tab));
  EXPECT_EQ(browser.Evaluate(
                tab, "Array.from(document.images).filter(i => i.complete && i.naturalWidth > 0).length"),
            "2");
  EXPECT_EQ(origin.Hits("/next.html"), 0u);
  EXPECT_EQ(origin.Hits("/one.gif"), 0u);
  EXPECT_EQ(origin.Hits("/two.gif"), 0u);

  // The status (the tray's line, logged with --verbose) says so: the browser
  // watched and the three answers from the store with their bytes.
  StatusSeen status;
  const bool told = HeadlessChromium::WaitFor(
      [&] {
        status = LastStatus(ReadTextFile(home / "velonix.log"));
        return status.line.starts_with("Chromium, ") && status.served >= 3 &&
               status.line.find(" (0 bytes saved)") == std::string::npos;
      },
      15s);
  EXPECT_TRUE(told) << "last status: " << status.line << "\n" << ReadTextFile(home / "velonix.log");
  EXPECT_NE(status.line.find(", store "), std::string::npos) << status.line;
  EXPECT_NE(status.line.find("/1.0 GB, "), std::string::npos) << status.line;
}

// One of the many images of the page below ("/imgN.gif", origin- or absolute-form).
bool IsImage(const OriginRequest& request) {
  return request.target.find("/img") != std::string::npos && request.target.ends_with(".gif");
}

// The browser quits (its last window closed, or it was killed): the pages it
// showed are gone, so the links they queued are not loaded any further.
TEST(BrowseThroughProxyTest, WhenTheBrowserQuitsTheQueuedLinksOfItsPagesAreNotLoaded) {
  VELONIX_REQUIRE_CHROMIUM();
  const std::filesystem::path program = VelonixProgram();
  ASSERT_FALSE(program.empty()) << "run through ctest, which sets VELONIX_BINARY_DIR";
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built";

  // A page of many images that the origin is slow to send, so that most of
  // them are still queued when the browser goes.
  constexpr int kImages = 400;
  OriginServer origin;
  OriginResponse page;
  page.headers = {{"Content-Type", "text/html"}};
  page.body = "<html><head><title>Many</title></head><body>";
  for (int i = 0; i < kImages; ++i)
    page.body += "<a href=\"/img" + std::to_string(i) + ".gif\">" + std::to_string(i) + "</a> ";
  page.body += "</body></html>";
  origin.Route("/many.html", page);
  OriginResponse slow_gif = GifImage();
  slow_gif.delay = 1500ms;
  origin.SetFallback([&](const OriginRequest& request) -> std::optional<OriginResponse> {
    if (IsImage(request)) return slow_gif;
    return NotFound();
  });
  auto image_requests = [&] {
    std::size_t n = 0;
    for (const auto& request : origin.Requests())
      if (IsImage(request)) ++n;
    return n;
  };

  TempFolder home_folder("velonix-e2e");
  const std::filesystem::path home = home_folder.path();
  const std::uint16_t proxy_port = FreePort();
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port);
  ChromiumOptions browser_options;
  browser_options.extra_args = {"--proxy-server=http://" + proxy, "--proxy-bypass-list=<-loopback>"};
  auto browser = std::make_unique<HeadlessChromium>(browser_options);

  VelonixProcess velonix(
      program, home,
      {"--browser", browser->Endpoint(), "--listen", proxy, "--cache-dir", (home / "store").string()});
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return Accepts(proxy_port) || !velonix.Running(); }, 60s));
  ASSERT_TRUE(velonix.Running()) << ReadTextFile(home / "velonix.log");

  const std::string tab = browser->OpenTab(origin.Url("/many.html"));
  ASSERT_TRUE(browser->WaitForLoad(tab));
  // The workers are busy with the page's links.
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return image_requests() > 0; }, 60s))
      << ReadTextFile(home / "velonix.log");
  browser->Kill();
  const std::size_t at_kill = image_requests();
  ASSERT_LT(at_kill, static_cast<std::size_t>(kImages) / 4) << "the workers were too quick for this test";

  // The next watch passes find no window open and stop the page's work: the
  // requests already under way end, and no new one starts.
  std::size_t settled = image_requests();
  auto since = std::chrono::steady_clock::now();
  const bool quiet = HeadlessChromium::WaitFor(
      [&] {
        const std::size_t now = image_requests();
        if (now != settled) {
          settled = now;
          since = std::chrono::steady_clock::now();
          return false;
        }
        return std::chrono::steady_clock::now() - since >= 3s;
      },
      60s);
  ASSERT_TRUE(quiet) << "the origin kept getting requests: " << image_requests();
  EXPECT_LT(settled, static_cast<std::size_t>(kImages) / 2)
      << "the closed page's queued links went on loading";
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(image_requests(), settled) << "a request for the closed page's links followed";
  EXPECT_TRUE(velonix.Running()) << ReadTextFile(home / "velonix.log");
}

// velonix --launch-browser=chromium: the Chromium it starts takes a DevTools
// port of its own and names it in its profile; Velonix moves its watch there
// and prefetches the page's links, and at its exit that browser is closed.
TEST(BrowseThroughProxyTest, WithTheChromiumVelonixLaunches) {
  VELONIX_REQUIRE_CHROMIUM();
  const char* binary_dir = std::getenv("VELONIX_BINARY_DIR");
  ASSERT_TRUE(binary_dir) << "run through ctest, which sets VELONIX_BINARY_DIR";
  const std::filesystem::path program = std::filesystem::path(binary_dir) / "velonix";
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built";

  OriginServer origin;
  const OriginResponse gif = GifImage();
  origin.Route("/favicon.ico", NotFound());
  origin.Route("/index.html", HtmlPage("<html><head><title>Start</title></head><body>"
                                       "<a href=\"/next.html\">next</a></body></html>"));
  origin.Route("/next.html", HtmlPage("<html><head><title>Next page</title></head><body>"
                                      "<img SRC=\"/one.gif\"></body></html>"));
  origin.Route("/one.gif", gif);

  TempFolder home_folder("velonix-e2e-chromium");
  const std::filesystem::path home = home_folder.path();
  const auto cache_dir = home / "store";
  const auto profile = home / "data" / "velonix" / "chromium-profile";
  const std::uint16_t proxy_port = FreePort();
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port);
  // The browser program Velonix starts: a headless Chromium on the test's page.
  const auto wrapper = home / "headless-chromium";
  {
    std::ofstream script(wrapper);
    script << "#!/bin/sh\nexec '" << HeadlessChromium::Program()
           << "' --headless=new --disable-gpu --disable-background-networking --disable-component-update "
              "--disable-sync '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1' "
              "\"$@\" '"
           << origin.Url("/index.html") << "'\n";
  }
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);

  ::setenv("VELONIX_BROWSER", wrapper.c_str(), 1);
  CacheStore store(cache_dir);
  std::optional<ActiveDevTools> active;
  {
    VelonixProcess velonix(
        program, home, {"--launch-browser=chromium", "--listen", proxy, "--cache-dir", cache_dir.string()});
    ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return Accepts(proxy_port) || !velonix.Running(); }, 60s));
    ASSERT_TRUE(velonix.Running()) << ReadTextFile(home / "velonix.log");
    ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return origin.Hits("/index.html") >= 1; }, 60s))
        << "the page did not open\n"
        << ReadTextFile(home / "velonix.log") << ReadTextFile(profile / "browser.log");
    ASSERT_TRUE(HeadlessChromium::WaitFor([&] {
      return (active = ReadDevToolsActivePort(profile)).has_value();
    })) << ReadTextFile(profile / "browser.log");
    EXPECT_EQ(std::filesystem::status(profile).permissions(), std::filesystem::perms::owner_all);

    // Watched on the port it took: its page's links are prefetched.
    const std::vector<std::string> expected = {origin.Url("/next.html"), origin.Url("/one.gif")};
    const bool prefetched = HeadlessChromium::WaitFor(
        [&] {
          for (const auto& url : expected)
            if (!store.Contains(url)) return false;
          return true;
        },
        90s);
    ASSERT_TRUE(prefetched) << "port " << active->port << "\n" << ReadTextFile(home / "velonix.log");
  }
  ::unsetenv("VELONIX_BROWSER");
  // Velonix has ended, and the Chromium it started with it.
  EXPECT_TRUE(HeadlessChromium::WaitFor([&] { return !Accepts(active->port); }, 10s))
      << ReadTextFile(home / "velonix.log");
}

// velonix --launch-browser=firefox: Firefox starts on the page kept from the
// last session, wired to the proxy; Velonix watches it over BiDi and
// prefetches the page's links; the followed link is served from the store,
// and at Velonix's exit Firefox is closed, its page kept for the next launch.
TEST(BrowseThroughProxyTest, WithTheFirefoxVelonixLaunches) {
  VELONIX_REQUIRE_FIREFOX();
  const std::filesystem::path program = VelonixProgram();
  ASSERT_FALSE(program.empty()) << "run through ctest, which sets VELONIX_BINARY_DIR";
  ASSERT_TRUE(std::filesystem::exists(program)) << program << " is not built";

  OriginServer origin;
  origin.SetExtraDelay(100ms);
  const OriginResponse gif = GifImage();
  origin.Route("/favicon.ico", NotFound());
  // The page follows its link when the test says so: the test cannot drive
  // Firefox itself while Velonix holds its only BiDi session.
  origin.Route("/index.html", HtmlPage(R"(<html><head><title>Start</title></head><body>
<a href="/next.html">next</a> <a href="/other.html">other</a>
<script>setInterval(async () => {
  try {
    const r = await fetch('/cmd', {cache: 'no-store'});
    if (r.ok && (await r.text()) === 'go') location.href = '/next.html';
  } catch (e) {}
}, 100);</script></body></html>)"));
  origin.Route("/next.html", HtmlPage(R"(<html><head><title>Next page</title></head><body>
<img SRC="/one.gif"><img SRC="/two.gif">
<script>addEventListener('load', () => {
  const n = Array.from(document.images).filter(i => i.complete && i.naturalWidth > 0).length;
  fetch('/loaded?images=' + n, {cache: 'no-store'});
});</script></body></html>)"));
  origin.Route("/other.html", HtmlPage("<html><head><title>Other</title></head><body>other</body></html>"));
  origin.Route("/one.gif", gif);
  origin.Route("/two.gif", gif);
  OriginResponse wait;
  wait.headers = {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}};
  wait.body = "wait";
  origin.Route("/cmd", wait);
  OriginResponse seen = wait;
  seen.body = "ok";
  origin.Route("/loaded", seen);

  TempFolder home_folder("velonix-e2e-firefox");
  const std::filesystem::path home = home_folder.path();
  const auto cache_dir = home / "store";
  const auto profile = home / "data" / "velonix" / "firefox-profile";
  // The profile as an earlier version left it in the cache folder: the page
  // open at its close, and the user's own lines (a test browser's quiet ones)
  // in user.js. It moves to its own home and keeps both.
  const auto old_profile = cache_dir / "firefox-profile";
  std::filesystem::create_directories(old_profile);
  std::ofstream(old_profile / "velonix-tabs.json") << "[\"" << origin.Url("/index.html") << "\"]";
  {
    std::ofstream user_js(old_profile / "user.js");
    for (const auto& [name, value] : QuietFirefoxPrefs())
      user_js << "user_pref(\"" << name << "\", " << value << ");\n";
  }
  const std::uint16_t proxy_port = FreePort();
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port);
  const std::uint16_t bidi_port = FreePort();

  ::setenv("MOZ_HEADLESS", "1", 1);
  CacheStore store(cache_dir);
  {
    VelonixProcess velonix(program, home,
                           {"--launch-browser=firefox", "--browser", "127.0.0.1:" + std::to_string(bidi_port),
                            "--listen", proxy, "--cache-dir", cache_dir.string()});
    ASSERT_TRUE(HeadlessFirefox::WaitFor([&] { return Accepts(proxy_port) || !velonix.Running(); }, 60s));
    ASSERT_TRUE(velonix.Running()) << ReadTextFile(home / "velonix.log");
    ASSERT_TRUE(HeadlessFirefox::WaitFor([&] { return origin.Hits("/index.html") >= 1; }, 60s))
        << "the kept page did not open\n"
        << ReadTextFile(home / "velonix.log") << ReadTextFile(profile / "browser.log");
    EXPECT_EQ(ReadFirefoxBidiPort(profile), bidi_port);
    // Wired: the browser's request came through the proxy.
    std::string via;
    for (const auto& request : origin.Requests())
      if (request.target == "/index.html") via = request.Header("Via");
    EXPECT_NE(via, "") << "the page did not come through the proxy";

    const std::vector<std::string> expected = {origin.Url("/next.html"), origin.Url("/other.html"),
                                               origin.Url("/one.gif"), origin.Url("/two.gif")};
    const bool prefetched = HeadlessFirefox::WaitFor(
        [&] {
          for (const auto& url : expected)
            if (!store.Contains(url)) return false;
          return true;
        },
        90s);
    std::string missing;
    for (const auto& url : expected)
      if (!store.Contains(url)) missing += url + " ";
    ASSERT_TRUE(prefetched) << "not in the store: " << missing << "\n" << ReadTextFile(home / "velonix.log");

    // Following the link: the browser's requests are answered from the store.
    origin.ClearLog();
    OriginResponse go = wait;
    go.body = "go";
    origin.Route("/cmd", go);
    const auto loaded = [&] {
      for (const auto& request : origin.Requests())
        if (request.target.starts_with("/loaded?")) return request.target;
      return std::string();
    };
    ASSERT_TRUE(HeadlessFirefox::WaitFor([&] { return !loaded().empty(); }, 30s)) << "next.html did not load";
    EXPECT_EQ(loaded(), "/loaded?images=2");
    EXPECT_EQ(origin.Hits("/next.html"), 0u);
    EXPECT_EQ(origin.Hits("/one.gif"), 0u);
    EXPECT_EQ(origin.Hits("/two.gif"), 0u);
    origin.Route("/cmd", wait);
  }
  ::unsetenv("MOZ_HEADLESS");
  // Velonix has ended, and the Firefox it started with it; the page it
  // showed is kept for the next launch.
  EXPECT_TRUE(HeadlessFirefox::WaitFor([&] { return !Accepts(bidi_port); }, 10s));
  EXPECT_EQ(KeptTabs(profile), std::vector<std::string>{origin.Url("/next.html")});
}

}  // namespace
}  // namespace velonix::testing
