// The browser's own prefetch fed from the store: pages it navigates to name
// our rules, the proxy answers the rules itself, and a prefetch only our
// rules asked for is answered from the store or not at all, never by the
// origin.
#include "platform/proxy/browser_prefetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/store/http_cache_rules.h"
#include "proxy/proxy_fixture.h"
#include "support/test_pages.h"

namespace velonix::testing {
namespace {

const std::string kChromium =
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 "
    "Safari/537.36\r\n";
const std::string kNavigate = kChromium + "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";
const std::string kOurPrefetch = kNavigate + "Sec-Purpose: prefetch\r\nSec-Speculation-Tags: \"velonix\"\r\n";
const std::string kRulesFetch = "Sec-Fetch-Mode: same-origin\r\nSec-Fetch-Dest: speculationrules\r\n";

TEST(BrowserPrefetchRules, WhichRequestsAreOursAndWhichAnswersTakeTheRules) {
  struct Tagged {
    HeaderList headers;
    bool ours;
  };
  const Tagged prefetches[] = {
      {{{"Sec-Purpose", "prefetch"}, {"Sec-Speculation-Tags", "\"velonix\""}}, true},
      {{{"Sec-Purpose", "prefetch;anonymous-client-ip"}, {"Sec-Speculation-Tags", " \"velonix\" "}}, true},
      // The page's own rules asked as well (untagged, or tagged its own way).
      {{{"Sec-Purpose", "prefetch"}, {"Sec-Speculation-Tags", "null, \"velonix\""}}, false},
      {{{"Sec-Purpose", "prefetch"}, {"Sec-Speculation-Tags", "\"site\", \"velonix\""}}, false},
      {{{"Sec-Purpose", "prefetch"}, {"Sec-Speculation-Tags", "null"}}, false},
      // A browser that sends no tags: whose rules they were is not known.
      {{{"Sec-Purpose", "prefetch"}}, false},
      {{{"Sec-Speculation-Tags", "\"velonix\""}}, false},
      {{}, false},
  };
  for (const auto& row : prefetches)
    EXPECT_EQ(IsOurPrefetch(row.headers), row.ours) << ::testing::PrintToString(row.headers);

  // Which browsers say whose rules a prefetch is for.
  const struct {
    const char* agent;
    bool tags;
  } agents[] = {
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 "
       "Safari/537.36",
       true},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/136.0.0.0 "
       "Safari/537.36",
       true},
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/135.0.0.0 "
       "Safari/537.36",
       false},
      {"Mozilla/5.0 (X11; Linux x86_64; rv:153.0) Gecko/20100101 Firefox/153.0", false},
      {"Chrome/99999", false},
      {"Chrome/", false},
      {"", false},
  };
  for (const auto& row : agents)
    EXPECT_EQ(EchoesSpeculationTags({{"User-Agent", row.agent}}), row.tags) << row.agent;

  const HeaderList navigate = {
      {"User-Agent", "Chrome/156.0.0.0"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}};
  const HeaderList html = {{"Content-Type", "text/html; charset=utf-8"}};
  EXPECT_FALSE(TakesPrefetchRules(
      {{"User-Agent", "Chrome/135.0.0.0"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "document"}},
      200, html));
  EXPECT_TRUE(TakesPrefetchRules(navigate, 200, html));
  EXPECT_TRUE(TakesPrefetchRules(navigate, 200, {{"content-type", "TEXT/HTML"}}));
  EXPECT_FALSE(TakesPrefetchRules(navigate, 404, html));
  EXPECT_FALSE(TakesPrefetchRules(navigate, 200, {{"Content-Type", "image/png"}}));
  EXPECT_FALSE(TakesPrefetchRules(navigate, 200, {}));
  EXPECT_FALSE(TakesPrefetchRules(
      {{"User-Agent", "Chrome/156.0.0.0"}, {"Sec-Fetch-Mode", "navigate"}, {"Sec-Fetch-Dest", "iframe"}}, 200,
      html));
  EXPECT_FALSE(TakesPrefetchRules(
      {{"User-Agent", "Chrome/156.0.0.0"}, {"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}}, 200,
      html));
  EXPECT_FALSE(TakesPrefetchRules({}, 200, html));

  EXPECT_TRUE(IsPrefetchRulesRequest(kPrefetchRulesPath, {{"Sec-Fetch-Dest", "speculationrules"}}));
  EXPECT_FALSE(IsPrefetchRulesRequest(kPrefetchRulesPath, {{"Sec-Fetch-Dest", "empty"}}));
  EXPECT_FALSE(IsPrefetchRulesRequest(std::string(kPrefetchRulesPath) + "?x",
                                      {{"Sec-Fetch-Dest", "speculationrules"}}));
}

class BrowserPrefetchTest : public ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    CachingProxyOptions options;
    options.browser_prefetch = [this] { return on_.load(); };
    StartProxy(options);
  }
  std::atomic<bool> on_{true};
};

TEST_F(BrowserPrefetchTest, PagesTheBrowserNavigatesToNameTheRulesWhileItIsOn) {
  origin_.Route("/page.html", HtmlPage("<a href=/next.html>next</a>", "max-age=600"));
  origin_.Route("/data.json", [] {
    OriginResponse r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = "{}";
    return r;
  }());
  const std::string expected = "\"" + std::string(kPrefetchRulesPath) + "\"";
  auto miss = Get(origin_.Url("/page.html"), kNavigate);
  ASSERT_TRUE(miss);
  EXPECT_EQ(HeaderOf(*miss, "X-Cache"), "MISS");
  EXPECT_EQ(HeaderOf(*miss, "Speculation-Rules"), expected);
  auto hit = Get(origin_.Url("/page.html"), kNavigate);
  ASSERT_TRUE(hit);
  EXPECT_EQ(HeaderOf(*hit, "X-Cache"), "HIT");
  EXPECT_EQ(HeaderOf(*hit, "Speculation-Rules"), expected);
  EXPECT_EQ(hit->body(), "<a href=/next.html>next</a>");
  // Not stored with the page: the store keeps what the origin sent.
  EXPECT_EQ(HeaderValue(store_->Open(origin_.Url("/page.html"))->info().headers, "Speculation-Rules"), "");
  // A page's script fetching the page, a frame, a browser that would not tell
  // our prefetches from the page's own, what is no page: as they came.
  for (const std::string& extra :
       {kChromium + "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n",
        kChromium + "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: iframe\r\n",
        std::string("Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n"), std::string()}) {
    auto r = Get(origin_.Url("/page.html"), extra);
    ASSERT_TRUE(r);
    EXPECT_EQ(HeaderOf(*r, "Speculation-Rules"), "") << extra;
  }
  auto json = Get(origin_.Url("/data.json"), kNavigate);
  ASSERT_TRUE(json);
  EXPECT_EQ(HeaderOf(*json, "Speculation-Rules"), "");
  // Turned off: from the next page on.
  on_ = false;
  auto off = Get(origin_.Url("/page.html"), kNavigate);
  ASSERT_TRUE(off);
  EXPECT_EQ(HeaderOf(*off, "Speculation-Rules"), "");
}

TEST_F(BrowserPrefetchTest, TheRulesAreAnsweredHereAndOnlyToTheBrowsersFetchOfThem) {
  origin_.Route(std::string(kPrefetchRulesPath), HtmlPage("the site's own page of that name"));
  const auto asked = std::chrono::steady_clock::now();
  auto rules = Get(origin_.Url(std::string(kPrefetchRulesPath)), kRulesFetch);
  ASSERT_TRUE(rules);
  // Held back, so that the page is parsed before the browser takes them up.
  EXPECT_GE(std::chrono::steady_clock::now() - asked, kPrefetchRulesDelay);
  EXPECT_EQ(rules->result_int(), 200);
  EXPECT_EQ(HeaderOf(*rules, "Content-Type"), std::string(kPrefetchRulesType));
  EXPECT_EQ(HeaderOf(*rules, "Cache-Control"), "no-store");
  EXPECT_NE(rules->body().find("\"selector_matches\":\"a:hover, a:focus\""), std::string::npos)
      << rules->body();
  EXPECT_NE(rules->body().find("\"tag\":\"velonix\""), std::string::npos) << rules->body();
  EXPECT_EQ(origin_.Hits(std::string(kPrefetchRulesPath)), 0u);
  // Off: a page kept from before gets rules with nothing in them.
  on_ = false;
  auto empty = Get(origin_.Url(std::string(kPrefetchRulesPath)), kRulesFetch);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body(), PrefetchRules(false) + "\n");
  // A script's fetch of the same address is the site's.
  auto script = Get(origin_.Url(std::string(kPrefetchRulesPath)), "Sec-Fetch-Dest: empty\r\n");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body(), "the site's own page of that name");
  EXPECT_EQ(origin_.Hits(std::string(kPrefetchRulesPath)), 1u);
}

TEST_F(BrowserPrefetchTest, OurPrefetchIsAnsweredFromTheStoreOrNotAtAll) {
  origin_.Route("/stored.html", HtmlPage("from the store"));
  origin_.Route("/logout", HtmlPage("logged out", "no-store"));
  origin_.Route("/old.html", HtmlPage("changed"));
  origin_.Route("/site.html", HtmlPage("the site's prefetch"));
  StoreEntry(origin_.Url("/stored.html"), "from the store",
             {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=600"}}, Now());
  // Stored before this run and past its max-age: a click would check it.
  StoreEntry(origin_.Url("/old.html"), "old",
             {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=60"}}, Now() - 3600);

  auto hit = Get(origin_.Url("/stored.html"), kOurPrefetch + "Cookie: session=1\r\n");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->result_int(), 200);
  EXPECT_EQ(hit->body(), "from the store");
  EXPECT_EQ(HeaderOf(*hit, "X-Cache"), "HIT");
  EXPECT_FALSE(HeaderOf(*hit, "Speculation-Rules").empty());

  struct Refused {
    std::string path;
    std::string extra;
  };
  const Refused refused[] = {
      {"/logout", kOurPrefetch + "Cookie: session=1\r\n"},  // not stored: the origin is not asked
      {"/old.html", kOurPrefetch},                          // stale: not checked either
      {"/stored.html", kOurPrefetch + "Authorization: Basic dTpw\r\n"},
  };
  for (const auto& row : refused) {
    auto r = Get(origin_.Url(row.path), row.extra);
    ASSERT_TRUE(r) << row.path;
    EXPECT_EQ(r->result_int(), 504) << row.path;
    EXPECT_EQ(HeaderOf(*r, "Speculation-Rules"), "") << row.path;
  }
  EXPECT_EQ(origin_.Requests().size(), 0u);
  EXPECT_EQ(StoredBody(origin_.Url("/old.html")), "old");

  // Asked the moment the pointer arrives, before the engine has started the
  // link: what the engine's fetch brings a few milliseconds later.
  const std::string next = origin_.Url("/next.html");
  std::thread engine([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    auto fetching = store_->NoteFetching(next);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    StoreEntry(next, "next page", {{"Content-Type", "text/html"}, {"Cache-Control", "max-age=600"}}, Now());
  });
  auto early = Get(next, kOurPrefetch);
  engine.join();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->result_int(), 200);
  EXPECT_EQ(early->body(), "next page");
  EXPECT_EQ(origin_.Requests().size(), 0u);

  // The page's own rules asked too: its prefetch goes on as any request.
  auto site = Get(origin_.Url("/site.html"),
                  kNavigate + "Sec-Purpose: prefetch\r\nSec-Speculation-Tags: null, \"velonix\"\r\n");
  ASSERT_TRUE(site);
  EXPECT_EQ(site->body(), "the site's prefetch");
  EXPECT_EQ(origin_.Hits("/site.html"), 1u);
}

}  // namespace
}  // namespace velonix::testing
