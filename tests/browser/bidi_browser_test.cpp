// The BiDi layer against a real headless Firefox: windows, documents, links,
// frames, busy pages, closing, navigating, activation.
//
// The same cases as the DevTools layer's tests, so that both can become one
// table; what BiDi cannot express is left out here: the target list's own
// order (BiDi has none to reorder) and frames as separate targets (a BiDi
// context is one whichever process it runs in).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "bidi_fixture.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST_F(BidiTest, WindowsAreTopLevelContextsWithUrlTitleAndContextIdAsHandle) {
  origin.Route("/a.html", Html("<title>Page A</title><p>a</p>"));
  origin.Route("/b.html", Html("<title>Page B</title><p>b</p>"));
  Start({origin.Url("/a.html"), origin.Url("/b.html")});
  const auto a = WaitLoaded(origin.Url("/a.html"), "Page A");
  ASSERT_NE(a, nullptr);
  const auto b = WaitLoaded(origin.Url("/b.html"), "Page B");
  ASSERT_NE(b, nullptr);
  EXPECT_FALSE(a->Busy());
  EXPECT_TRUE(bidi::IsSafeContextId(a->ParentHwnd()));
  EXPECT_NE(a->ParentHwnd(), b->ParentHwnd());
  EXPECT_EQ(browser->Count(), 2);
  EXPECT_TRUE(browser->Connected());
  const auto events = browser->SubscribedEvents();
  for (const char* event : {"browsingContext.contextCreated", "browsingContext.contextDestroyed",
                            "browsingContext.navigationStarted", "browsingContext.load"})
    EXPECT_NE(std::find(events.begin(), events.end(), event), events.end()) << event;
  for (const auto& event : events) std::printf("subscribed: %s\n", event.c_str());
}

TEST_F(BidiTest, WindowsKeepTheOrderInWhichTheyFirstAppeared) {
  for (const char* name : {"1", "2", "3", "4"})
    origin.Route(std::string("/") + name + ".html", Html(Controlled(name, std::string("<p>") + name)));
  Start({origin.Url("/1.html"), origin.Url("/2.html"), origin.Url("/3.html")});
  for (const char* name : {"/1.html", "/2.html", "/3.html"}) ASSERT_NE(WaitLoaded(origin.Url(name)), nullptr);
  const std::vector<std::string> expected = {origin.Url("/1.html"), origin.Url("/2.html"),
                                             origin.Url("/3.html")};
  EXPECT_EQ(WindowUrls(), expected);

  // Bringing one forward does not reorder the collection.
  browser->SetWindowPosition(browser->Item(2)->ParentHwnd());
  browser->SetWindowPosition(browser->Item(0)->ParentHwnd());
  ASSERT_TRUE(browser->WaitForRound(5s));
  EXPECT_EQ(WindowUrls(), expected);

  // A tab opened later joins at the end; a closed one leaves without
  // reordering the others.
  Tell("1", "open:/4.html");
  ASSERT_NE(WaitLoaded(origin.Url("/4.html")), nullptr);
  Tell("2", "close");
  ASSERT_TRUE(Eventually([&] { return WindowUrls().size() == 3; }));
  EXPECT_THAT(WindowUrls(), ElementsAre(origin.Url("/1.html"), origin.Url("/3.html"), origin.Url("/4.html")));
}

TEST_F(BidiTest, LinksAreAbsoluteHrefsInDocumentOrder) {
  origin.Route("/links.html", Html("<a href='rel.html'>r</a>"
                                   "<a href='http://example.invalid/remote.gif?x=1#f'>remote</a>"
                                   "<a name='anchor-without-href'>n</a>"
                                   "<map name='m'><area href='/area.htm' shape='rect' coords='0,0,1,1'></map>"
                                   "<a href='sub/dir/'>dir</a>"
                                   "<a href='" +
                                   Remote("/other.html") + "'>other</a>"));
  Start({origin.Url("/links.html")});
  const auto window = WaitLoaded(origin.Url("/links.html"));
  ASSERT_NE(window, nullptr);
  const auto document = window->Document();
  EXPECT_EQ(document->url(), origin.Url("/links.html"));
  EXPECT_THAT(Links(*document),
              ElementsAre(origin.Url("/rel.html"), "http://example.invalid/remote.gif?x=1#f",
                          origin.Url("/area.htm"), origin.Url("/sub/dir/"), Remote("/other.html")));
  EXPECT_EQ(document->FramesLength(), 0);
  EXPECT_THROW(document->Link(5), PlatformError);
  EXPECT_THROW(document->FrameDocument(0), PlatformError);
}

TEST_F(BidiTest, PageScriptsCannotChangeWhatIsRead) {
  // The page replaces what its own scripts see; the sandbox sees the DOM.
  origin.Route("/liar.html", Html("<title>Real</title><a href='real.html'>r</a><script>"
                                  "Object.defineProperty(document, 'links', {get: () => []});"
                                  "Object.defineProperty(document, 'readyState', {get: () => 'loading'});"
                                  "Object.defineProperty(document, 'title', {get: () => 'Fake'});"
                                  "JSON.stringify = () => '{}';"
                                  "</script>"));
  Start({origin.Url("/liar.html")});
  const auto window = WaitLoaded(origin.Url("/liar.html"), "Real");
  ASSERT_NE(window, nullptr);
  EXPECT_THAT(Links(*window->Document()), ElementsAre(origin.Url("/real.html")));
}

TEST_F(BidiTest, LinksAddedByTheLoadedPageAreSeenInALaterRound) {
  origin.Route("/dynamic.html", Html(Controlled("dyn", "<body><a href='first.html'>1</a>")));
  Start({origin.Url("/dynamic.html")});
  const auto before = WaitLoaded(origin.Url("/dynamic.html"));
  ASSERT_NE(before, nullptr);
  ASSERT_THAT(Links(*before->Document()), ElementsAre(origin.Url("/first.html")));

  // No event says so; the slow safety round finds it.
  Tell("dyn", "add:added.html");
  std::vector<std::string> links;
  EXPECT_TRUE(Eventually([&] {
    const auto window = LoadedWindow(origin.Url("/dynamic.html"));
    if (window) links = Links(*window->Document());
    return links.size() == 2;
  }));
  EXPECT_THAT(links, ElementsAre(origin.Url("/first.html"), origin.Url("/added.html")));
}

TEST_F(BidiTest, FramesetFramesAreReadInOrderWithTheirLinks) {
  origin.Route("/frames.html",
               Html("<frameset cols='50%,50%'><frame src='/left.html'><frame src='/right.html'>"
                    "</frameset>"));
  origin.Route("/left.html", Html("<a href='l1.html'>1</a><a href='l2.gif'>2</a>"));
  origin.Route("/right.html", Html("<a href='r1.html'>1</a>"));
  Start({origin.Url("/frames.html")});
  std::shared_ptr<BrowserDocument> document;
  ASSERT_TRUE(Eventually([&] {
    const auto window = LoadedWindow(origin.Url("/frames.html"));
    if (!window) return false;
    document = window->Document();
    try {
      return document->FramesLength() == 2 && document->FrameDocument(1)->LinksLength() == 1;
    } catch (const PlatformError&) {
      return false;
    }
  }));
  EXPECT_TRUE(Links(*document).empty());
  EXPECT_EQ(document->FrameDocument(0)->url(), origin.Url("/left.html"));
  EXPECT_THAT(Links(*document->FrameDocument(0)), ElementsAre(origin.Url("/l1.html"), origin.Url("/l2.gif")));
  EXPECT_EQ(document->FrameDocument(1)->url(), origin.Url("/right.html"));
  EXPECT_THAT(Links(*document->FrameDocument(1)), ElementsAre(origin.Url("/r1.html")));
}

TEST_F(BidiTest, CrossOriginAndSameOriginFramesAreReadInDocumentOrder) {
  OriginServer third;  // 127.0.0.1 on another port: another origin
  // The same-origin frame is made last, but stands first in the document.
  origin.Route("/top.html", Html("<a href='top-link.html'>t</a>"
                                 "<iframe src='" +
                                 Remote("/cross.html") +
                                 "'></iframe>"
                                 "<iframe src='" +
                                 third.Url("/port.html") +
                                 "'></iframe>"
                                 "<script>"
                                 "const f = document.createElement('iframe'); f.src = '/same.html';"
                                 "document.body.insertBefore(f, document.body.firstChild);"
                                 "</script>"));
  origin.Route("/same.html", Html("<a href='same-link.html'>s</a>"));
  other.Route("/cross.html", Html("<a href='cross-link.html'>c</a><iframe src='/nested.html'></iframe>"));
  other.Route("/nested.html", Html("<a href='nested-link.html'>n</a>"));
  third.Route("/port.html", Html("<a href='port-link.html'>p</a>"));
  Start({origin.Url("/top.html")});

  std::shared_ptr<BrowserDocument> document;
  ASSERT_TRUE(Eventually([&] {
    const auto window = LoadedWindow(origin.Url("/top.html"));
    if (!window) return false;
    try {
      document = window->Document();
      return document->FramesLength() == 3 && document->FrameDocument(1)->FramesLength() == 1 &&
             document->FrameDocument(1)->FrameDocument(0)->LinksLength() == 1;
    } catch (const PlatformError&) {
      return false;
    }
  })) << "frames seen: "
      << (document ? ::testing::PrintToString(FrameUrls(*document)) : "none");
  EXPECT_THAT(FrameUrls(*document),
              ElementsAre(origin.Url("/same.html"), Remote("/cross.html"), third.Url("/port.html")));
  EXPECT_THAT(Links(*document), ElementsAre(origin.Url("/top-link.html")));
  const auto cross = document->FrameDocument(1);
  EXPECT_THAT(Links(*cross), ElementsAre(Remote("/cross-link.html")));
  EXPECT_EQ(cross->FrameDocument(0)->url(), Remote("/nested.html"));
  EXPECT_THAT(Links(*cross->FrameDocument(0)), ElementsAre(Remote("/nested-link.html")));
  EXPECT_THAT(Links(*document->FrameDocument(2)), ElementsAre(third.Url("/port-link.html")));
  EXPECT_THAT(Links(*document->FrameDocument(0)), ElementsAre(origin.Url("/same-link.html")));
}

TEST_F(BidiTest, PageIsBusyUntilItsLastImageHasLoaded) {
  origin.Route("/fast.gif", Gif());
  origin.SetFallback([&](const OriginRequest& request) -> std::optional<OriginResponse> {
    if (!request.target.starts_with("/slow.gif")) return std::nullopt;
    gate.Wait();
    return Gif();
  });
  origin.Route("/busy.html", Html("<a href='x.html'>x</a><img src='/fast.gif'><img src='/slow.gif'>"));
  Start({origin.Url("/busy.html")});

  std::shared_ptr<BrowserWindow> window;
  ASSERT_TRUE(Eventually([&] {
    try {
      const long n = browser->Count();
      for (long i = 0; i < n; ++i) {
        auto candidate = browser->Item(i);
        if (candidate->LocationURL() == origin.Url("/busy.html") && candidate->Busy()) {
          window = candidate;
          return true;
        }
      }
    } catch (const PlatformError&) {
    }
    return false;
  }));
  EXPECT_THAT(Links(*window->Document()), ElementsAre(origin.Url("/x.html")));

  gate.Release();
  EXPECT_NE(WaitLoaded(origin.Url("/busy.html")), nullptr);
  EXPECT_TRUE(window->Busy());  // the earlier round's window keeps what it saw
}

TEST_F(BidiTest, TwoTabsOnTheSamePageAreTwoWindows) {
  origin.Route("/same.html", Html("<title>Same</title><a href='l.html'>l</a>"));
  Start({origin.Url("/same.html"), origin.Url("/same.html")});
  std::set<std::string> handles;
  ASSERT_TRUE(Eventually([&] {
    handles.clear();
    try {
      const long n = browser->Count();
      for (long i = 0; i < n; ++i) {
        auto window = browser->Item(i);
        if (window->LocationURL() == origin.Url("/same.html") && !window->Busy())
          handles.insert(window->ParentHwnd());
      }
    } catch (const PlatformError&) {
    }
    return handles.size() == 2;
  }));
}

TEST_F(BidiTest, WindowOfAnEarlierRoundStaysSafeAfterItsTabCloses) {
  origin.Route("/keep.html", Html("<p>keep"));
  origin.Route("/close.html", Html(Controlled("close", "<a href='c.html'>c</a>")));
  Start({origin.Url("/keep.html"), origin.Url("/close.html")});
  ASSERT_NE(WaitLoaded(origin.Url("/keep.html")), nullptr);
  const auto window = WaitLoaded(origin.Url("/close.html"));
  ASSERT_NE(window, nullptr);
  const std::string id = window->ParentHwnd();

  Tell("close", "close");
  ASSERT_TRUE(Eventually([&] { return browser->Count() == 1; }));
  EXPECT_EQ(window->LocationURL(), origin.Url("/close.html"));
  EXPECT_THAT(Links(*window->Document()), ElementsAre(origin.Url("/c.html")));
  EXPECT_NE(browser->Item(0)->ParentHwnd(), id);
  EXPECT_THROW(browser->Item(1), PlatformError);
  // Bringing forward a closed window does nothing, as for a destroyed window.
  EXPECT_NO_THROW(browser->SetWindowPosition(id));
}

TEST_F(BidiTest, TabNavigatedBetweenPassesIsReadAgain) {
  origin.Route("/from.html", Html(Controlled("nav", "<title>From</title><a href='f.html'>f</a>")));
  origin.Route("/to.html", Html("<title>To</title><a href='t.html'>t</a>"));
  Start({origin.Url("/from.html")});
  const auto from = WaitLoaded(origin.Url("/from.html"), "From");
  ASSERT_NE(from, nullptr);
  Tell("nav", "go:/to.html#part");
  const auto to = WaitLoaded(origin.Url("/to.html#part"), "To");
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(to->ParentHwnd(), from->ParentHwnd());
  EXPECT_THAT(Links(*to->Document()), ElementsAre(origin.Url("/t.html")));
  EXPECT_EQ(browser->Count(), 1);
}

TEST_F(BidiTest, TabIsBusyFromTheStartOfANavigationUntilTheNewPageHasLoaded) {
  origin.Route("/from.html", Html(Controlled("slow", "<a href='f.html'>f</a>")));
  origin.SetFallback([&](const OriginRequest& request) -> std::optional<OriginResponse> {
    if (!request.target.starts_with("/slow.html")) return std::nullopt;
    gate.Wait();
    return Html("<a href='s.html'>s</a>");
  });
  Start({origin.Url("/from.html")});
  const auto from = WaitLoaded(origin.Url("/from.html"));
  ASSERT_NE(from, nullptr);
  Tell("slow", "go:/slow.html");
  // The old document is still there and complete, but the tab is loading.
  EXPECT_TRUE(Eventually([&] {
    try {
      return browser->Count() == 1 && browser->Item(0)->Busy();
    } catch (const PlatformError&) {
      return false;
    }
  }));
  gate.Release();
  const auto to = WaitLoaded(origin.Url("/slow.html"));
  ASSERT_NE(to, nullptr);
  EXPECT_THAT(Links(*to->Document()), ElementsAre(origin.Url("/s.html")));
}

TEST_F(BidiTest, SetWindowPositionBringsTheTabToTheFront) {
  origin.Route("/one.html", Html(Controlled("one", "<p>1")));
  origin.Route("/two.html", Html(Controlled("two", "<p>2")));
  Start({origin.Url("/one.html"), origin.Url("/two.html")});
  const auto one = WaitLoaded(origin.Url("/one.html"));
  const auto two = WaitLoaded(origin.Url("/two.html"));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);

  browser->SetWindowPosition(one->ParentHwnd());
  ASSERT_TRUE(HeadlessFirefox::WaitFor([&] { return Visibility("one") == "visible"; }))
      << "one: " << Visibility("one") << ", two: " << Visibility("two");
  EXPECT_TRUE(HeadlessFirefox::WaitFor([&] { return Visibility("two") == "hidden"; }));
  browser->SetWindowPosition(two->ParentHwnd());
  EXPECT_TRUE(HeadlessFirefox::WaitFor([&] { return Visibility("two") == "visible"; }));
  EXPECT_TRUE(HeadlessFirefox::WaitFor([&] { return Visibility("one") == "hidden"; }));
}

TEST_F(BidiTest, HandlesThatAreNotContextIdsAreRefusedWithoutARequest) {
  origin.Route("/keep.html", Html("<p>keep"));
  Start({origin.Url("/keep.html")});
  const auto window = WaitLoaded(origin.Url("/keep.html"));
  ASSERT_NE(window, nullptr);
  const std::string id = window->ParentHwnd();
  for (const std::string& hostile :
       std::vector<std::string>{"", id + "\"}", "a b", id + "/x", std::string(200, 'A'), "\xff"})
    EXPECT_THROW(browser->SetWindowPosition(hostile), PlatformError) << hostile;
  EXPECT_NO_THROW(browser->SetWindowPosition("0123456789abcdef-no-such-context"));
  ASSERT_TRUE(browser->WaitForRound(5s));
  EXPECT_EQ(browser->Count(), 1);
}

TEST_F(BidiTest, BetweenRoundsTheReaderSleepsUntilAnEventAnActivationOrTheClose) {
  origin.Route("/one.html", Html(Controlled("one", "<title>One</title><p>1")));
  origin.Route("/two.html", Html(Controlled("two", "<title>Two</title><p>2")));
  origin.Route("/to.html", Html("<title>To</title><a href='t.html'>t</a>"));
  FirefoxOptions firefox_options;
  firefox_options.urls = {origin.Url("/one.html"), origin.Url("/two.html")};
  firefox = std::make_unique<HeadlessFirefox>(firefox_options);
  auto options = LayerOptions(firefox->Endpoint());
  // No round comes on a timer here: only the browser's events start one.
  options.poll_interval = std::chrono::hours(1);
  options.safety_interval = std::chrono::hours(1);
  browser = std::make_unique<bidi::BidiBrowser>(options);
  const auto one = WaitLoaded(origin.Url("/one.html"), "One");
  const auto two = WaitLoaded(origin.Url("/two.html"), "Two");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);

  // The activation wakes the sleeping reader.
  EXPECT_NO_THROW(browser->SetWindowPosition(one->ParentHwnd()));
  EXPECT_TRUE(HeadlessFirefox::WaitFor([&] { return Visibility("one") == "visible"; }))
      << "one: " << Visibility("one");
  // So does a navigation's event, which starts a round.
  Tell("two", "go:/to.html");
  const auto to = WaitLoaded(origin.Url("/to.html"), "To");
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(to->ParentHwnd(), two->ParentHwnd());
  EXPECT_THAT(Links(*to->Document()), ElementsAre(origin.Url("/t.html")));
  // And the close: the watchdog catches a reader that sleeps on.
  browser.reset();
}

}  // namespace
}  // namespace velonix::testing
