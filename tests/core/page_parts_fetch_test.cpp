// A worker's run on a page of today's web over the fake internet layer: its
// stylesheets and their files (one level deep), the srcset image for the
// screen, and the rules every part keeps: the type list, the size limit, the
// private-network rule and the per-page cap.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "settings/setting_keys.h"
#include "tests/core/engine_fixture.h"

namespace velonix::testing {
namespace {

using enum AddressScope;

class PartsFetch : public EngineTest {
 protected:
  PartsFetch() {
    // The lists Velonix ships with.
    module.Types.SetCacheableFile(std::string(kCacheableFileTypesKey.default_text));
    module.LogLine = [this](const std::string& text) {
      std::lock_guard lock(log_mutex_);
      log_.push_back(text);
    };
    Start(5);
  }

  void RunHere(const std::string& url, const std::string& page = "http://srv/index.htm") {
    module.Slots.AssignSlot(1, url, page);
    Slot(1).ThreadUrl.set(url);
    Slot(1).ThreadStatus.set(kThreadStart);
    module.Slots.MainThreadFunction(Slot(1));
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(log_mutex_);
    return log_;
  }

 private:
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

TEST_F(PartsFetch, StylesheetsComeFirstWithTheirFilesThenTheMarkersThenTheRest) {
  net.SetResponse("http://srv/d/page.htm",
                  FakeInternet::Page("<html><head><link rel=stylesheet href=\"css/site.css?v=3\">"
                                     "<link rel=icon href=/favicon.ico></head><body>"
                                     "<img src=\"pic.gif\"><img srcset=\"s1.png 1x, s2.png 2x\">"
                                     "<video poster=poster.webp></video></body></html>"));
  net.SetResponse(
      "http://srv/d/css/site.css?v=3",
      FakeInternet::Page("@import \"more.css\";\n"
                         "body { background: url(../img/bg.png) }\n"
                         "@font-face { src: url(f.woff2) format(\"woff2\"), url(f.woff) format(\"woff\") }\n"
                         "i { background: url(data:image/png;base64,AAAA) }"));
  net.SetResponse("http://srv/d/css/more.css", FakeInternet::Page("x { background: url(deep.png) }"));
  RunHere("http://srv/d/page.htm");

  // @import's sheet is loaded but not read: its deep.png is not.
  EXPECT_EQ(net.RequestedUrls(),
            (std::vector<std::string>{
                "http://srv/d/page.htm", "http://srv/d/css/site.css?v=3", "http://srv/d/css/more.css",
                "http://srv/d/img/bg.png", "http://srv/d/css/f.woff2", "http://srv/favicon.ico",
                "http://srv/d/pic.gif", "http://srv/d/s1.png", "http://srv/d/poster.webp"}));
  EXPECT_EQ(Registered(),
            (std::vector<std::string>{
                "http://srv/d/page.htm", "http://srv/d/css/site.css?v=3", "http://srv/d/css/more.css",
                "http://srv/d/img/bg.png", "http://srv/d/css/f.woff2", "http://srv/favicon.ico",
                "http://srv/d/pic.gif", "http://srv/d/s1.png", "http://srv/d/poster.webp"}));
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  EXPECT_TRUE(Log().empty());
}

TEST_F(PartsFetch, TheScreenTheGuiGaveDecidesTheSrcsetImage) {
  net.SetResponse(
      "http://srv/page.htm",
      FakeInternet::Page("<img srcset=\"w400.png 400w, w800.png 800w, w1600.png 1600w\" sizes=400px>"
                         "<img srcset=\"a1.png 1x, a2.png 2x\">"));
  ScreenMetrics screen;
  screen.device_pixel_ratio = 2;
  module.SetScreen(screen);
  RunHere("http://srv/page.htm");
  EXPECT_EQ(net.RequestedUrls(),
            (std::vector<std::string>{"http://srv/page.htm", "http://srv/w800.png", "http://srv/a2.png"}));
}

TEST_F(PartsFetch, AScreenOfNoSizeKeepsTheDefaults) {
  EXPECT_EQ(module.Screen().device_pixel_ratio, 1.0);
  EXPECT_EQ(module.Screen().viewport_width, 1280);
  module.SetScreen({1.5, 1920});
  EXPECT_EQ(module.Screen().device_pixel_ratio, 1.5);
  EXPECT_EQ(module.Screen().viewport_width, 1920);
  module.SetScreen({0, -3});
  EXPECT_EQ(module.Screen().device_pixel_ratio, 1.0);
  EXPECT_EQ(module.Screen().viewport_width, 1280);
}

TEST_F(PartsFetch, EveryPartKeepsTheTypeList) {
  net.SetResponse("http://srv/page.htm",
                  FakeInternet::Page("<link rel=preload as=video href=clip.mp4>"
                                     "<link rel=stylesheet href=style.php>"
                                     "<link rel=stylesheet href=s.css><img src='ok.png?x=1'>"));
  net.SetResponse("http://srv/s.css",
                  FakeInternet::Page("a { background: url(tile.tiff) } b { background: url(t.svg) }"));
  RunHere("http://srv/page.htm");
  EXPECT_EQ(net.RequestedUrls(), (std::vector<std::string>{"http://srv/page.htm", "http://srv/s.css",
                                                           "http://srv/t.svg", "http://srv/ok.png?x=1"}));
}

TEST_F(PartsFetch, AStoredListWinsOverTheBuiltInOne) {
  module.Types.SetCacheableFile("htm,gif");
  net.SetResponse(
      "http://srv/page.htm",
      FakeInternet::Page("<link rel=stylesheet href=s.css><img src=\"a.gif\"><img srcset=\"b.png 1x\">"));
  RunHere("http://srv/page.htm");
  EXPECT_EQ(net.RequestedUrls(), (std::vector<std::string>{"http://srv/page.htm", "http://srv/a.gif"}));
}

TEST_F(PartsFetch, WithoutLoadPageContentsNoPartIsLoaded) {
  module.Settings.LoadPageContents = false;
  net.SetResponse("http://srv/page.htm",
                  FakeInternet::Page("<link rel=stylesheet href=s.css><img srcset=\"b.png\">"));
  RunHere("http://srv/page.htm");
  EXPECT_EQ(net.RequestedUrls(), std::vector<std::string>{"http://srv/page.htm"});
}

TEST_F(PartsFetch, APartAboveTheSizeLimitIsNotRegisteredAndEndsThePagesParts) {
  Slot(1).ThreadMaxByteFile = 1000;
  net.SetResponse("http://srv/page.htm",
                  FakeInternet::Page("<link rel=stylesheet href=big.css><img src=\"after.png\">"));
  net.SetResponse("http://srv/big.css", FakeInternet::Page(std::string(5000, 'x')));
  RunHere("http://srv/page.htm");
  EXPECT_EQ(net.RequestedUrls(), (std::vector<std::string>{"http://srv/page.htm", "http://srv/big.css"}));
  EXPECT_EQ(Registered(), std::vector<std::string>{"http://srv/page.htm"});
}

TEST_F(PartsFetch, ARepeatedPartIsLoadedOnce) {
  net.SetResponse(
      "http://srv/page.htm",
      FakeInternet::Page("<link rel=preload as=image href=a.png><img src=\"a.png\"><img src='./a.png'>"
                         "<link rel=stylesheet href=s.css><link rel=stylesheet href=s.css>"));
  net.SetResponse("http://srv/s.css",
                  FakeInternet::Page("x{background:url(a.png)} y{background:url(/b.png)}"));
  RunHere("http://srv/page.htm");
  EXPECT_EQ(net.RequestedUrls(), (std::vector<std::string>{"http://srv/page.htm", "http://srv/a.png",
                                                           "http://srv/s.css", "http://srv/b.png"}));
}

TEST_F(PartsFetch, AnHttpsPageLoadsNoHttpPart) {
  net.SetResponse("https://srv/page.htm",
                  FakeInternet::Page(
                      "<link rel=stylesheet href=\"http://cdn/s.css\"><link rel=stylesheet href=//cdn/t.css>"
                      "<img srcset=\"http://cdn/a.png 1x\"><img srcset=\"b.png\">"));
  net.SetResponse("https://cdn/t.css",
                  FakeInternet::Page("x{background:url(http://cdn/c.png)} y{background:url(d.png)}"));
  RunHere("https://srv/page.htm", "https://srv/index.htm");
  EXPECT_EQ(net.RequestedUrls(), (std::vector<std::string>{"https://srv/page.htm", "https://cdn/t.css",
                                                           "https://cdn/d.png", "https://srv/b.png"}));
}

TEST_F(PartsFetch, OnePageLoadsAtMostTheCapAndSaysSoOnce) {
  std::string page;
  for (std::size_t i = 0; i < kMaxPageParts + 50; ++i) {
    // Half by the program's marker, half by the new rules.
    page += i % 2 == 0 ? "<img src=\"m" + std::to_string(i) + ".gif\">"
                       : "<img src='n" + std::to_string(i) + ".png'>";
  }
  net.SetResponse("http://srv/big.htm", FakeInternet::Page(page));
  RunHere("http://srv/big.htm");
  EXPECT_EQ(net.RequestedUrls().size(), 1 + kMaxPageParts);
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.front(),
            "velonix: http://srv/big.htm embeds more than 200 files; the rest are not prefetched");
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
}

class PartsPrivateNet : public PartsFetch {
 protected:
  PartsPrivateNet() {
    net.SetServerScope("www.example", Public);
    net.SetServerScope("cdn.example", Public);
    net.SetServerScope("router", Private);
    net.SetServerScope("intranet", Private);
    // The intranet's pages, as the proxy served them.
    for (const char* page : {"http://intranet/p2.htm", "http://intranet/p3.htm"})
      scopes.Record(page, Private);
  }
};

TEST_F(PartsPrivateNet, APublicStylesheetReachesNoPrivateAddressEvenForAPrivatePage) {
  struct Case {
    const char* page;
    const char* sheet;
    bool router_fetched;
  };
  const Case cases[] = {
      {"http://www.example/p1.htm", "http://cdn.example/s1.css", false},
      {"http://intranet/p2.htm", "http://cdn.example/s2.css", false},
      {"http://intranet/p3.htm", "http://intranet/s3.css", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.page) + " with " + c.sheet);
    net.SetResponse(c.page,
                    FakeInternet::Page(std::string("<link rel=stylesheet href=\"") + c.sheet + "\">"));
    net.SetResponse(c.sheet, FakeInternet::Page("x { background: url(http://router/x.png) }"));
    const std::size_t sends = net.Sends("http://router/x.png");
    const auto before = net.Transfers().size();
    RunHere(c.page, c.page);
    const auto transfers = net.Transfers();
    ASSERT_EQ(transfers.size(), before + 3);
    EXPECT_EQ(transfers.back().server, "router");
    EXPECT_EQ(transfers.back().sent, c.router_fetched);
    EXPECT_EQ(net.Sends("http://router/x.png"), sends + 1);
    EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  }
}

TEST_F(PartsPrivateNet, APublicPagesPartOnAPrivateAddressIsRefusedQuietly) {
  net.SetResponse("http://www.example/p.htm",
                  FakeInternet::Page("<link rel=stylesheet href=http://router/s.css><img src='later.png'>"));
  RunHere("http://www.example/p.htm", "http://www.example/index.htm");
  const auto transfers = net.Transfers();
  ASSERT_EQ(transfers.size(), 2u);
  EXPECT_FALSE(transfers.back().sent);
  EXPECT_TRUE(errors.Texts().empty());
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
}

}  // namespace
}  // namespace velonix::testing
