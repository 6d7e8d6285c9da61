// The whole program with a real browser: the user rests the pointer on a link
// far down a page of many, and clicks it. Velonix loads that link first, so
// the click is answered without the origin.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/store/cache_store.h"
#include "support/chromium.h"
#include "support/loopback.h"
#include "support/origin_server.h"
#include "support/temp_folder.h"
#include "support/test_pages.h"
#include "support/velonix_process.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kLinks = 200;

// A headless Chromium going through the proxy of the program, which watches it.
class PointerFirstTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELONIX_REQUIRE_CHROMIUM();
    program_ = VelonixProgram();
    ASSERT_FALSE(program_.empty()) << "run through ctest, which sets VELONIX_BINARY_DIR";
    ASSERT_TRUE(std::filesystem::exists(program_)) << program_ << " is not built";
  }
  void StartBrowserAndVelonix() {
    ChromiumOptions browser_options;
    browser_options.extra_args = {"--proxy-server=http://" + proxy, "--proxy-bypass-list=<-loopback>"};
    browser = std::make_unique<HeadlessChromium>(browser_options);
    velonix = std::make_unique<VelonixProcess>(
        program_, home,
        std::vector<std::string>{"--browser", browser->Endpoint(), "--listen", proxy, "--cache-dir",
                                 cache_dir.string()});
    ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return Accepts(proxy_port) || !velonix->Running(); }, 60s));
    ASSERT_TRUE(velonix->Running()) << ReadTextFile(home / "velonix.log");
  }
  // Until the page has taken our prefetch rules, which come a moment after it.
  bool TookPrefetchRules(const std::string& tab) {
    return HeadlessChromium::WaitFor(
        [&] {
          return browser->Evaluate(tab,
                                   "performance.getEntriesByType('resource').some(e => "
                                   "e.name.endsWith('/.velonix/prefetch-rules.json'))") == "true";
        },
        30s);
  }

  OriginServer origin;
  TempFolder home_folder{"velonix-e2e"};
  const std::filesystem::path home = home_folder.path();
  const std::filesystem::path cache_dir = home / "store";
  const std::uint16_t proxy_port = FreePort();
  const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port);
  std::unique_ptr<HeadlessChromium> browser;
  std::unique_ptr<VelonixProcess> velonix;

 private:
  std::filesystem::path program_;
};

TEST_F(PointerFirstTest, TheLinkUnderThePointerIsLoadedFirstAndTheClickNeedsNoOrigin) {
  // Slow enough that the queue in page order would reach the deep link only
  // after many seconds.
  origin.SetExtraDelay(100ms);
  origin.Route("/favicon.ico", NotFound());
  std::string body = "<html><head><title>Many</title></head><body style='margin:0'>";
  for (int i = 0; i < kLinks; ++i) {
    const std::string path = "/l" + std::to_string(i) + ".html";
    origin.Route(path, HtmlPage("<html><head><title>" + std::to_string(i) + "</title></head></html>"));
    body += "<a href='" + path + "'>" + std::to_string(i) + "</a> ";
  }
  // Last in the page's order, first on the screen; and a link whose answer
  // is never stored, as a logout link's is not.
  body +=
      "<a id='deep' href='/deep.html' style='position:absolute;left:0;top:0;width:300px;height:40px;"
      "display:block;background:white'>deep</a>"
      "<a id='out' href='/logout' style='position:absolute;left:0;top:60px;width:300px;height:40px;"
      "display:block;background:white'>log out</a></body></html>";
  origin.Route("/logout", HtmlPage("<html><head><title>Out</title></head></html>", "no-store"));
  origin.Route("/index.html", HtmlPage(body));
  origin.Route("/deep.html", HtmlPage("<html><head><title>Deep</title></head><body>deep</body></html>"));

  ASSERT_NO_FATAL_FAILURE(StartBrowserAndVelonix());
  const std::string tab = browser->OpenTab(origin.Url("/index.html"));
  ASSERT_TRUE(browser->WaitForLoad(tab));
  // Velonix has read the page once its first links are loading.
  CacheStore store(cache_dir);
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return store.Contains(origin.Url("/l0.html")); }, 60s))
      << ReadTextFile(home / "velonix.log");
  ASSERT_EQ(origin.Hits("/deep.html"), 0u);
  ASSERT_TRUE(TookPrefetchRules(tab));

  browser->CallPage(tab, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", 100}, {"y", 20}});
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return store.Contains(origin.Url("/deep.html")); }, 30s))
      << ReadTextFile(home / "velonix.log");
  // It went ahead: much of the page's queue is still to come.
  EXPECT_FALSE(store.Contains(origin.Url("/l" + std::to_string(kLinks - 1) + ".html")));

  for (const char* type : {"mousePressed", "mouseReleased"})
    browser->CallPage(tab, "Input.dispatchMouseEvent",
                      {{"type", type}, {"x", 100}, {"y", 20}, {"button", "left"}, {"clickCount", 1}});
  ASSERT_TRUE(
      HeadlessChromium::WaitFor([&] { return browser->Evaluate(tab, "document.title") == "\"Deep\""; }, 30s));
  // The worker's request alone: the browser's came from the store, and
  // through the browser's own prefetch of it on hover, from its memory.
  EXPECT_EQ(origin.Hits("/deep.html"), 1u);
  EXPECT_EQ(browser->Evaluate(tab, "performance.getEntriesByType('navigation')[0].deliveryType"),
            "\"navigational-prefetch\"");
}

TEST_F(PointerFirstTest, TheBrowsersPrefetchOfWhatIsNotStoredNeverReachesTheOrigin) {
  origin.Route("/favicon.ico", NotFound());
  origin.Route(
      "/index.html",
      HtmlPage("<html><body style='margin:0'><a href='/logout' style='display:block;height:40px'>log "
               "out</a></body></html>"));
  // What a logout link answers: never stored, so no prefetch may be had of it.
  origin.Route("/logout", HtmlPage("<html><head><title>Out</title></head></html>", "no-store"));

  ASSERT_NO_FATAL_FAILURE(StartBrowserAndVelonix());
  const std::string tab = browser->OpenTab(origin.Url("/index.html"));
  ASSERT_TRUE(browser->WaitForLoad(tab));
  ASSERT_TRUE(TookPrefetchRules(tab));
  // The pointer makes the browser want a prefetch of it.
  browser->CallPage(tab, "Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", 20}, {"y", 20}});
  // Five times the rest after which the browser prefetches.
  std::this_thread::sleep_for(1s);
  const std::size_t before_click = origin.Hits("/logout");
  for (const char* type : {"mousePressed", "mouseReleased"})
    browser->CallPage(tab, "Input.dispatchMouseEvent",
                      {{"type", type}, {"x", 20}, {"y", 20}, {"button", "left"}, {"clickCount", 1}});
  ASSERT_TRUE(
      HeadlessChromium::WaitFor([&] { return browser->Evaluate(tab, "document.title") == "\"Out\""; }, 30s));
  // The click itself went to the origin, as it would without Velonix; no
  // prefetch did before it.
  EXPECT_EQ(origin.Hits("/logout"), before_click + 1);
  EXPECT_EQ(browser->Evaluate(tab, "performance.getEntriesByType('navigation')[0].deliveryType"), "\"\"");
  for (const OriginRequest& request : origin.Requests())
    EXPECT_EQ(request.Header("Sec-Purpose"), "") << request.target << " was asked for by a prefetch";
}

}  // namespace
}  // namespace velonix::testing
