// The browser layers against real headless browsers, one table of cases run
// on Chromium (DevTools layer) and on Firefox (BiDi layer): windows,
// documents, links, frames, busy pages, closing, navigating, activation, and
// what goes wrong (no browser, a silent or garbled endpoint, a browser killed
// mid-read, hostile pages). What one protocol cannot express is checked by
// its driver (browser_under_test.h) or skipped for that browser, with why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "browser_layer_fixture.h"
#include "support/loopback.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;

using BrowserLayer = BrowserLayerTest;

TEST_P(BrowserLayer, WindowsAreTabsWithUrlTitleAndTheProtocolsIdAsHandle) {
  origin.Route("/a.html", Html("<title>Page A</title><p>a</p>"));
  origin.Route("/b.html", Html("<title>Page B</title><p>b</p>"));
  Start({origin.Url("/a.html"), origin.Url("/b.html")});
  const auto a = WaitLoaded(origin.Url("/a.html"), "Page A");
  ASSERT_NE(a, nullptr);
  const auto b = WaitLoaded(origin.Url("/b.html"), "Page B");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->LocationName(), "Page A");
  EXPECT_FALSE(a->Busy());
  driver->ExpectHandleNamesTab(a->ParentHwnd(), origin.Url("/a.html"));
  driver->ExpectHandleNamesTab(b->ParentHwnd(), origin.Url("/b.html"));
  EXPECT_NE(a->ParentHwnd(), b->ParentHwnd());
  EXPECT_EQ(browser->Count(), 2);
  EXPECT_TRUE(browser->Connected());
  driver->ExpectProtocolView(*browser);
}

TEST_P(BrowserLayer, WindowsKeepTheOrderInWhichTheyFirstAppeared) {
  for (const char* name : {"1", "2", "3", "4"})
    origin.Route(std::string("/") + name + ".html", Html(ControlledPage(name, std::string("<p>") + name)));
  Start({origin.Url("/1.html"), origin.Url("/2.html"), origin.Url("/3.html")});
  for (const char* name : {"/1.html", "/2.html", "/3.html"}) ASSERT_NE(WaitLoaded(origin.Url(name)), nullptr);
  const std::vector<std::string> expected = {origin.Url("/1.html"), origin.Url("/2.html"),
                                             origin.Url("/3.html")};
  EXPECT_EQ(WindowUrls(), expected);

  // Bringing the first one forward (it goes to the front of Chromium's own
  // list) does not reorder the collection.
  browser->SetWindowPosition(browser->Item(2)->ParentHwnd());
  browser->SetWindowPosition(browser->Item(0)->ParentHwnd());
  ASSERT_TRUE(WaitFront("1", origin.Url("/1.html")));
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

TEST_P(BrowserLayer, LinksAreAbsoluteHrefsInDocumentOrder) {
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

TEST_P(BrowserLayer, PageScriptsCannotChangeWhatIsRead) {
  // The page replaces what its own scripts see; the layer reads the DOM from
  // a world of its own.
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

TEST_P(BrowserLayer, LinksAddedByTheLoadedPageAreSeenInALaterRound) {
  origin.Route("/dynamic.html", Html(ControlledPage("dyn", "<body><a href='first.html'>1</a>")));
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

TEST_P(BrowserLayer, FramesetFramesAreReadInOrderWithTheirLinks) {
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
  ASSERT_EQ(document->FramesLength(), 2);
  EXPECT_EQ(document->FrameDocument(0)->url(), origin.Url("/left.html"));
  EXPECT_THAT(Links(*document->FrameDocument(0)), ElementsAre(origin.Url("/l1.html"), origin.Url("/l2.gif")));
  EXPECT_EQ(document->FrameDocument(1)->url(), origin.Url("/right.html"));
  EXPECT_THAT(Links(*document->FrameDocument(1)), ElementsAre(origin.Url("/r1.html")));
}

TEST_P(BrowserLayer, CrossOriginAndSameOriginFramesAreReadInDocumentOrder) {
  OriginServer third;  // 127.0.0.1 on another port: another origin of the same site
  other.Route("/cross.html", Html("<a href='cross-link.html'>c</a><iframe src='/nested.html'></iframe>"));
  other.Route("/nested.html", Html("<a href='nested-link.html'>n</a>"));
  origin.Route("/same.html", Html("<a href='same-link.html'>s</a>"));
  third.Route("/port.html", Html("<a href='port-link.html'>p</a>"));
  // Frames in the order of the markup, and one made last by a script but
  // standing first in the document.
  origin.Route("/top.html", Html("<a href='top-link.html'>t</a>"
                                 "<iframe src='" +
                                 Remote("/cross.html") +
                                 "'></iframe>"
                                 "<iframe src='/same.html'></iframe>"
                                 "<iframe src='" +
                                 third.Url("/port.html") + "'></iframe>"));
  origin.Route("/made.html", Html("<a href='top-link.html'>t</a>"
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
  struct Row {
    std::string page;
    std::vector<std::string> frames;
    long cross;  // index of the cross-site frame
  };
  const std::vector<Row> rows = {{origin.Url("/top.html"),
                                  {Remote("/cross.html"), origin.Url("/same.html"), third.Url("/port.html")},
                                  0},
                                 {origin.Url("/made.html"),
                                  {origin.Url("/same.html"), Remote("/cross.html"), third.Url("/port.html")},
                                  1}};
  Start({rows[0].page, rows[1].page});

  for (const auto& row : rows) {
    SCOPED_TRACE(row.page);
    std::shared_ptr<BrowserDocument> document;
    ASSERT_TRUE(Eventually([&] {
      const auto window = LoadedWindow(row.page);
      if (!window) return false;
      try {
        document = window->Document();
        return document->FramesLength() == 3 && document->FrameDocument(row.cross)->FramesLength() == 1 &&
               document->FrameDocument(row.cross)->FrameDocument(0)->LinksLength() == 1;
      } catch (const PlatformError&) {
        return false;
      }
    })) << "frames seen: "
        << (document ? ::testing::PrintToString(FrameUrls(*document)) : "none");
    // The cross-site frame runs in a process of its own.
    driver->ExpectFrameIsItsOwnTarget(row.page);
    EXPECT_EQ(FrameUrls(*document), row.frames);
    EXPECT_THAT(Links(*document), ElementsAre(origin.Url("/top-link.html")));
    for (long f = 0; f < 3; ++f) {
      const auto frame = document->FrameDocument(f);
      const std::string url = row.frames[static_cast<std::size_t>(f)];
      if (url == Remote("/cross.html")) {
        EXPECT_THAT(Links(*frame), ElementsAre(Remote("/cross-link.html")));
        ASSERT_EQ(frame->FramesLength(), 1);
        EXPECT_EQ(frame->FrameDocument(0)->url(), Remote("/nested.html"));
        EXPECT_THAT(Links(*frame->FrameDocument(0)), ElementsAre(Remote("/nested-link.html")));
      } else if (url == origin.Url("/same.html")) {
        EXPECT_THAT(Links(*frame), ElementsAre(origin.Url("/same-link.html")));
      } else {
        EXPECT_THAT(Links(*frame), ElementsAre(third.Url("/port-link.html")));
      }
    }
  }
}

TEST_P(BrowserLayer, PageIsBusyUntilItsLastImageHasLoaded) {
  origin.Route("/fast.gif", Gif());
  origin.SetFallback([&](const OriginRequest& request) -> std::optional<OriginResponse> {
    if (!request.target.starts_with("/slow.gif")) return std::nullopt;
    gate.Wait();
    return Gif();
  });
  origin.Route("/busy.html", Html("<a href='x.html'>x</a><img src='/fast.gif'><img src='/slow.gif'>"));
  Start({origin.Url("/busy.html")});

  // While loading, the document and its links can already be read (a round
  // may have read it before the parser came to the link).
  std::shared_ptr<BrowserWindow> window;
  std::vector<std::string> links;
  EXPECT_TRUE(Eventually([&] {
    try {
      window = BusyWindow(origin.Url("/busy.html"));
      return window && (links = Links(*window->Document())).size() == 1;
    } catch (const PlatformError&) {
      return false;
    }
  }));
  ASSERT_NE(window, nullptr);
  EXPECT_THAT(links, ElementsAre(origin.Url("/x.html")));

  gate.Release();
  EXPECT_NE(WaitLoaded(origin.Url("/busy.html")), nullptr);
  EXPECT_TRUE(window->Busy());  // the earlier round's window keeps what it saw
}

TEST_P(BrowserLayer, TabIsBusyFromTheStartOfANavigationUntilTheNewPageHasLoaded) {
  // One tab per row, all navigating at once. The answers of the held rows
  // wait for the gate; the others end without one.
  struct Row {
    std::string what;
    std::string go;                  // where the tab is sent
    bool held;                       // its answer waits for the gate: busy meanwhile
    std::string then;                // the address the tab shows in the end
    std::vector<std::string> links;  // of the document it shows in the end, when read
    bool never_busy = false;
    // No load follows its answer: it still ends within a few rounds of it,
    // not at the next safety round.
    bool prompt = false;
  };
  // The 204 and the download went out (counted on the origin's threads,
  // which may outlive this body).
  const auto answered = std::make_shared<std::atomic<int>>(0);
  const std::string refused = "http://127.0.0.1:" + std::to_string(FreePort()) + "/nobody.html";
  const std::vector<Row> rows = {
      {"a page that loads", "/slow.html", true, origin.Url("/slow.html"), {origin.Url("/s.html")}},
      // Both browsers cancel the navigation and keep the old document.
      {"a 204 No Content answer",
       "/nothing",
       true,
       origin.Url("/from-1.html"),
       {origin.Url("/f.html")},
       false,
       true},
      // The old document stays.
      {"a download", "/file.bin", true, origin.Url("/from-2.html"), {origin.Url("/f.html")}, false, true},
      // An error page loads in its place.
      {"a port with nothing listening", refused, false, refused, {}},
      // The document stays: the tab is never busy.
      {"a same-document navigation",
       "#here",
       false,
       origin.Url("/from-4.html#here"),
       {origin.Url("/f.html")},
       true},
  };
  origin.SetFallback([&, answered](const OriginRequest& request) -> std::optional<OriginResponse> {
    if (request.target.starts_with("/slow.html")) {
      gate.Wait();
      return Html("<a href='s.html'>s</a>");
    }
    if (request.target.starts_with("/nothing")) {
      gate.Wait();
      ++*answered;
      OriginResponse none;
      none.status = 204;
      none.reason = "No Content";
      return none;
    }
    if (request.target.starts_with("/file.bin")) {
      gate.Wait();
      OriginResponse file;
      file.headers = {{"Content-Type", "application/octet-stream"},
                      {"Content-Disposition", "attachment; filename=\"file.bin\""}};
      file.body = std::string(64, 'x');
      ++*answered;
      return file;
    }
    return std::nullopt;
  });
  std::vector<std::string> pages;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const std::string name = "row" + std::to_string(r);
    origin.Route("/from-" + std::to_string(r) + ".html",
                 Html(ControlledPage(name, "<a href='f.html'>f</a>")));
    pages.push_back(origin.Url("/from-" + std::to_string(r) + ".html"));
  }
  Start(pages);
  std::vector<std::string> handles;
  for (const auto& page : pages) {
    const auto from = WaitLoaded(page);
    ASSERT_NE(from, nullptr) << page;
    handles.push_back(from->ParentHwnd());
  }
  // The window of row r in the newest pinned round, or null.
  const auto window_of = [&](std::size_t r) -> std::shared_ptr<BrowserWindow> {
    try {
      const long n = browser->Count();
      for (long i = 0; i < n; ++i)
        if (auto window = browser->Item(i); window->ParentHwnd() == handles[r]) return window;
    } catch (const PlatformError&) {
    }
    return nullptr;
  };
  std::string last_seen;  // for the failure messages
  const auto busy = [&](std::size_t r) {
    const auto window = window_of(r);
    last_seen = window ? window->LocationURL() : "no window";
    try {
      return window && window->Busy();
    } catch (const PlatformError& error) {
      last_seen += std::string(": ") + error.what();
      return false;  // not read this round
    }
  };
  // The row's tab shows where it ended, read, complete, with its links.
  const auto ended = [&](std::size_t r) {
    const auto window = window_of(r);
    last_seen = window ? window->LocationURL() : "no window";
    try {
      if (!window || window->LocationURL() != rows[r].then || window->Busy()) return false;
      return rows[r].links.empty() || Links(*window->Document()) == rows[r].links;
    } catch (const PlatformError& error) {
      last_seen += std::string(": ") + error.what();
      return false;
    }
  };
  std::set<std::size_t> seen_busy;
  const auto watch = [&] {
    for (std::size_t r = 0; r < rows.size(); ++r)
      if (busy(r)) seen_busy.insert(r);
  };
  for (std::size_t r = 0; r < rows.size(); ++r) Tell("row" + std::to_string(r), "go:" + rows[r].go);

  // The old documents are still there and complete, but the held tabs are
  // loading; the others end on their own.
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r].what);
    // Seen by any round of the watch since the tabs were sent: the rows are
    // looked at one after the other, and each is busy from its own start.
    if (rows[r].held)
      EXPECT_TRUE(Eventually([&] {
        watch();
        return seen_busy.contains(r);
      })) << last_seen;
    else
      EXPECT_TRUE(Eventually([&] {
        watch();
        return ended(r);
      })) << last_seen;
  }
  gate.Release();
  // Counted from the answer: a round is 100 ms, the safety round 2 s.
  ASSERT_TRUE(Eventually([&] { return answered->load() == 2; }));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (!rows[r].prompt) continue;
    SCOPED_TRACE(rows[r].what);
    bool in_time = false;
    for (int round = 0; round < 6 && !(in_time = ended(r)); ++round) {
      ASSERT_TRUE(browser->WaitForRound(5s));
      watch();
    }
    EXPECT_TRUE(in_time || ended(r)) << last_seen;
  }
  for (std::size_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE(rows[r].what);
    EXPECT_TRUE(Eventually([&] {
      watch();
      return ended(r);
    })) << last_seen;
  }
  // Ended for good: a few more rounds change nothing.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(browser->WaitForRound(5s));
    for (std::size_t r = 0; r < rows.size(); ++r) EXPECT_TRUE(ended(r)) << rows[r].what << ": " << last_seen;
    watch();
  }
  for (std::size_t r = 0; r < rows.size(); ++r)
    EXPECT_FALSE(rows[r].never_busy && seen_busy.contains(r)) << rows[r].what;
  EXPECT_EQ(browser->Count(), static_cast<long>(rows.size()));
}

TEST_P(BrowserLayer, TwoTabsOnTheSamePageAreTwoWindows) {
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
  for (const auto& handle : handles) driver->ExpectHandleNamesTab(handle, origin.Url("/same.html"));
}

TEST_P(BrowserLayer, WindowOfAnEarlierRoundStaysSafeAfterItsTabCloses) {
  origin.Route("/keep.html", Html("<p>keep"));
  origin.Route("/close.html", Html(ControlledPage("close", "<a href='c.html'>c</a>")));
  Start({origin.Url("/keep.html"), origin.Url("/close.html")});
  ASSERT_NE(WaitLoaded(origin.Url("/keep.html")), nullptr);
  const auto window = WaitLoaded(origin.Url("/close.html"));
  ASSERT_NE(window, nullptr);
  const std::string id = window->ParentHwnd();

  Tell("close", "close");
  ASSERT_TRUE(Eventually([&] { return CountOr(-1) == 1; }));
  EXPECT_EQ(window->LocationURL(), origin.Url("/close.html"));
  EXPECT_THAT(Links(*window->Document()), ElementsAre(origin.Url("/c.html")));
  EXPECT_NE(browser->Item(0)->ParentHwnd(), id);
  EXPECT_THROW(browser->Item(1), PlatformError);
  // Bringing forward a closed window does nothing, as for a destroyed window.
  EXPECT_NO_THROW(browser->SetWindowPosition(id));
}

TEST_P(BrowserLayer, TabNavigatedBetweenPassesIsReadAgain) {
  origin.Route("/from.html", Html(ControlledPage("nav", "<title>From</title><a href='f.html'>f</a>")));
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

TEST_P(BrowserLayer, SetWindowPositionBringsTheTabToTheFront) {
  origin.Route("/one.html", Html(ControlledPage("one", "<p>1")));
  origin.Route("/two.html", Html(ControlledPage("two", "<p>2")));
  Start({origin.Url("/one.html"), origin.Url("/two.html")});
  const auto one = WaitLoaded(origin.Url("/one.html"));
  const auto two = WaitLoaded(origin.Url("/two.html"));
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);

  browser->SetWindowPosition(one->ParentHwnd());
  ASSERT_TRUE(WaitFront("one", origin.Url("/one.html")))
      << "one: " << Visibility("one") << ", two: " << Visibility("two");
  EXPECT_TRUE(HeadlessChromium::WaitFor([&] { return Visibility("two") == "hidden"; }));
  browser->SetWindowPosition(two->ParentHwnd());
  EXPECT_TRUE(WaitFront("two", origin.Url("/two.html")));
  EXPECT_TRUE(HeadlessChromium::WaitFor([&] { return Visibility("one") == "hidden"; }));
}

TEST_P(BrowserLayer, BetweenRoundsTheReaderSleepsUntilAnEventAnActivationOrTheClose) {
  origin.Route("/one.html", Html(ControlledPage("one", "<title>One</title><p>1")));
  origin.Route("/two.html", Html(ControlledPage("two", "<title>Two</title><p>2")));
  origin.Route("/to.html", Html("<title>To</title><a href='t.html'>t</a>"));
  driver->Start({origin.Url("/one.html"), origin.Url("/two.html")});
  browser = driver->MakeLayer(driver->Endpoint(), BrowserUnderTest::Timing::kEventsOnly);
  const auto one = WaitLoaded(origin.Url("/one.html"), "One");
  const auto two = WaitLoaded(origin.Url("/two.html"), "Two");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);

  // The activation wakes the sleeping reader.
  EXPECT_NO_THROW(browser->SetWindowPosition(one->ParentHwnd()));
  EXPECT_TRUE(WaitFront("one", origin.Url("/one.html"))) << "one: " << Visibility("one");
  // So does a navigation's event, which starts a round.
  Tell("two", "go:/to.html");
  const auto to = WaitLoaded(origin.Url("/to.html"), "To");
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(to->ParentHwnd(), two->ParentHwnd());
  EXPECT_THAT(Links(*to->Document()), ElementsAre(origin.Url("/t.html")));
  // And the close: the watchdog catches a reader that sleeps on.
  browser.reset();
}

TEST_P(BrowserLayer, HandlesThatAreNotIdsAreRefusedWithoutARequest) {
  origin.Route("/keep.html", Html("<p>keep"));
  Start({origin.Url("/keep.html")});
  const auto window = WaitLoaded(origin.Url("/keep.html"));
  ASSERT_NE(window, nullptr);
  const std::string id = window->ParentHwnd();
  for (const std::string& hostile :
       std::vector<std::string>{"", "../close/" + id, id + "/../../close/" + id, id + "?x", id + "\"}", "a b",
                                id + "/x", std::string(200, 'A'), "\xff"})
    EXPECT_THROW(browser->SetWindowPosition(hostile), PlatformError) << hostile;
  EXPECT_NO_THROW(browser->SetWindowPosition(driver->UnknownHandle()));  // no such tab
  // The tab is still there.
  ASSERT_TRUE(browser->WaitForRound(5s));
  EXPECT_EQ(browser->Count(), 1);
  EXPECT_NE(LoadedWindow(origin.Url("/keep.html")), nullptr);
  driver->ExpectHandleNamesTab(id, origin.Url("/keep.html"));
}

TEST_P(BrowserLayer, BrowserKilledMidPassHasNoWindowsAndIsPickedUpAgain) {
  origin.Route("/live.html", Html("<a href='l.html'>l</a>"));
  origin.Route("/back.html", Html("<a href='b.html'>b</a>"));
  Start({origin.Url("/live.html")});
  ASSERT_NE(WaitLoaded(origin.Url("/live.html")), nullptr);

  // A pass is under way: it pinned the windows with Count().
  const long count = browser->Count();
  ASSERT_EQ(count, 1);
  const std::uint16_t port = driver->Port();
  driver->Kill();

  // The pass goes on over what it pinned; nothing blocks or crashes.
  const auto window = browser->Item(0);
  EXPECT_EQ(window->LocationURL(), origin.Url("/live.html"));
  EXPECT_THAT(Links(*window->Document()), ElementsAre(origin.Url("/l.html")));
  EXPECT_THROW(browser->SetWindowPosition(window->ParentHwnd()), PlatformError);

  // The browser has quit: the next passes find no window open.
  ASSERT_TRUE(Eventually([&] { return !browser->Connected(); }));
  EXPECT_TRUE(Eventually([&] { return CountOr(-1) == 0; }));
  EXPECT_THROW(browser->Item(0), PlatformError);
  if (const auto absent = browser->LatestAbsent()) {
    EXPECT_TRUE(*absent);
  }

  // A browser that comes back on the same address is read again.
  try {
    driver->Start({origin.Url("/back.html")}, port);
  } catch (const std::exception& error) {
    GTEST_SKIP() << "could not restart " << GetParam().name << " on port " << port << ": " << error.what();
  }
  // Rounds from here on see the browser as started (Chromium's start tab gone).
  ASSERT_TRUE(browser->WaitForRound(10s));
  const auto back = WaitLoaded(origin.Url("/back.html"));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(browser->Connected());
  EXPECT_EQ(browser->Count(), 1);
  EXPECT_THAT(Links(*back->Document()), ElementsAre(origin.Url("/b.html")));
}

TEST_P(BrowserLayer, NoBrowserAtTheAddressHasNoWindowsAndIsNotConnected) {
  const auto layer = QuickLayer("127.0.0.1:" + std::to_string(FreePort()));
  // Before the first round the DevTools layer does not know yet; the BiDi
  // layer says none.
  if (!driver->CountThrowsBeforeFirstRound()) {
    EXPECT_EQ(layer->Count(), 0);
  } else if (layer->Generation() == 0) {
    EXPECT_THROW(layer->Count(), PlatformError);
  }
  // Once the address refused the connection, no window is open.
  ASSERT_TRUE(layer->WaitForRound(10s));
  EXPECT_EQ(layer->Count(), 0);
  EXPECT_THROW(layer->Item(0), PlatformError);
  EXPECT_THROW(layer->SetWindowPosition(driver->UnknownHandle()), PlatformError);
  EXPECT_FALSE(layer->Connected());
  EXPECT_FALSE(layer->LatestError().empty());
  if (const auto absent = layer->LatestAbsent()) {
    EXPECT_TRUE(*absent);
  }
  // It keeps trying.
  const auto seen = layer->Generation();
  ASSERT_TRUE(layer->WaitForRound(10s));
  EXPECT_GT(layer->Generation(), seen);
  EXPECT_EQ(layer->Count(), 0);
}

TEST_P(BrowserLayer, SilentOrGarbledEndpointIsNotABrowser) {
  // Each answer is given to every request, whatever the layer asks first.
  struct Row {
    const char* what;
    OriginResponse response;
  };
  std::vector<Row> rows;
  rows.push_back({"an ordinary web page", {}});
  rows.back().response.body = "<p>not a browser";
  rows.push_back({"a stalled answer", {}});
  rows.back().response.stall_after_headers = true;
  rows.back().response.headers = {{"Content-Type", "application/json"}};
  rows.back().response.send_content_length = false;
  rows.push_back({"cut-off JSON", {}});
  rows.back().response.body = "[{\"type\": \"page\", \"id\": ";
  rows.push_back({"a length beyond any number", {}});
  rows.back().response.raw = "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n{}";
  rows.push_back({"an upgrade with a wrong key", {}});
  rows.back().response.raw =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: bm90IHRoZSByaWdodCBrZXk=\r\n\r\n";
  rows.push_back({"garbage", {}});
  rows.back().response.raw = std::string("\x00\xff{\"type\":\"success\"}\r\n\r\n", 24);
  for (auto& row : rows) {
    OriginServer server;
    server.SetFallback([&](const OriginRequest&) -> std::optional<OriginResponse> { return row.response; });
    {
      const auto layer = QuickLayer(server.HostPort());
      ASSERT_TRUE(layer->WaitForRound(10s)) << row.what;
      driver->ExpectNotABrowser(*layer, row.what);
      EXPECT_FALSE(layer->Connected()) << row.what;
    }  // and it stops although the endpoint may still stall
    ASSERT_GE(server.Hits(driver->FirstRequestPath()), 1u) << row.what;
    for (const auto& request : server.Requests()) {
      EXPECT_EQ(request.Header("Origin"), "") << row.what;
      EXPECT_EQ(request.Header("Host"), server.HostPort()) << row.what;
    }
  }
}

TEST_P(BrowserLayer, HostilePageCannotMakeOneReadUnbounded) {
  // 25,000 links, one of them 10,000 characters long, added by the page, and
  // a title far beyond the cap.
  origin.Route("/many.html",
               Html("<body><script>"
                    "document.title = 'T'.repeat(100000);"
                    "const f = document.createDocumentFragment();"
                    "const long = document.createElement('a'); long.href = '/' + 'x'.repeat(10000);"
                    "f.appendChild(long);"
                    "for (let i = 0; i < 25000; i++) {"
                    "  const a = document.createElement('a'); a.href = '/l' + i + '.html'; f.appendChild(a);"
                    "}"
                    "document.body.appendChild(f);"
                    "</script></body>"));
  Start({origin.Url("/many.html")});
  const auto window = WaitLoaded(origin.Url("/many.html"));
  ASSERT_NE(window, nullptr);
  const auto document = window->Document();
  static_assert(devtools::kMaxLinks == bidi::kMaxLinks && devtools::kMaxTitle == bidi::kMaxTitle);
  ASSERT_EQ(document->LinksLength(), static_cast<long>(devtools::kMaxLinks));
  EXPECT_EQ(document->Link(0), origin.Url("/l0.html"));  // the long one is left out
  EXPECT_EQ(document->Link(19999), origin.Url("/l19999.html"));
  EXPECT_LE(window->LocationName().size(), devtools::kMaxTitle);
}

TEST_P(BrowserLayer, PageWhoseScriptHangsFailsAloneAndTheOthersAreStillRead) {
  // On the other site, so that its renderer is not the fine page's.
  other.Route("/hang.html", Html("<title>Hang</title><a href='h.html'>h</a><script>for (;;) {}</script>"));
  origin.Route("/fine.html", Html("<a href='f.html'>f</a>"));
  Start({Remote("/hang.html"), origin.Url("/fine.html")});
  const auto fine = WaitLoaded(origin.Url("/fine.html"));
  ASSERT_NE(fine, nullptr);
  EXPECT_THAT(Links(*fine->Document()), ElementsAre(origin.Url("/f.html")));

  // The hung page's document cannot be read; that window alone says so.
  ASSERT_TRUE(browser->WaitForRound(20s));
  const long n = browser->Count();
  bool seen = false;
  for (long i = 0; i < n; ++i) {
    const auto window = browser->Item(i);
    if (window->LocationURL() != Remote("/hang.html")) continue;
    seen = true;
    driver->ExpectHandleNamesTab(window->ParentHwnd(), Remote("/hang.html"));
    EXPECT_THROW(window->Document(), PlatformError);
    EXPECT_THROW(window->Busy(), PlatformError);
  }
  EXPECT_TRUE(seen);
}

// The user's own input reaches a link: the layer reports it at once, from
// its own world, and nothing a page's script makes up counts.
TEST_P(BrowserLayer, TrustedHoverFocusAndPressReportTheLinkAndScriptedEventsDoNot) {
  const std::string style = "style='position:absolute;left:0;width:300px;height:40px;display:block;";
  origin.Route(
      "/pointer.html",
      Html("<body style='margin:0'>"
           "<a id='hover' href='hover.html' " +
           style +
           "top:0'>hover</a>"
           "<a id='focus' href='focus.html' tabindex='1' " +
           style +
           "top:100px'>focus</a>"
           "<a id='press' href='press.html' onclick='return false' " +
           style +
           "top:200px'>press</a>"
           "<a id='fake' href='fake.html' " +
           style +
           "top:300px'>fake</a><script>"
           // The page makes up events on a link of its own, and tries to
           // reach whatever it may guess of ours.
           "setInterval(() => { const a = document.getElementById('fake');"
           "  for (const t of ['mouseover', 'focusin', 'pointerdown', 'mousedown'])"
           "    a.dispatchEvent(new MouseEvent(t, {bubbles: true, composed: true}));"
           "  try { velonixPointer(JSON.stringify({url: a.href, page: location.href})); } catch (e) {}"
           "}, 20);</script>"));
  Start({origin.Url("/pointer.html")});
  const std::string page = origin.Url("/pointer.html");
  ASSERT_NE(WaitLoaded(page), nullptr);
  const auto pointer_is = [&](const std::string& path) {
    return HeadlessChromium::WaitFor([&] { return browser->LatestPointerLink().url == origin.Url(path); },
                                     10s);
  };

  const std::string why = driver->UserInput(*browser, page, BrowserUnderTest::Input::kMove, 50, 20);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(pointer_is("/hover.html")) << browser->LatestPointerLink().url;
  const PointerLink hovered = browser->LatestPointerLink();
  EXPECT_EQ(hovered.page, page);
  EXPECT_GT(hovered.serial, 0u);

  ASSERT_EQ(driver->UserInput(*browser, page, BrowserUnderTest::Input::kTab, 0, 0), "");
  EXPECT_TRUE(pointer_is("/focus.html")) << browser->LatestPointerLink().url;

  ASSERT_EQ(driver->UserInput(*browser, page, BrowserUnderTest::Input::kPress, 50, 220), "");
  EXPECT_TRUE(pointer_is("/press.html")) << browser->LatestPointerLink().url;

  // However long the page goes on, its own events never count.
  ASSERT_TRUE(browser->WaitForRound(5s));
  EXPECT_NE(browser->LatestPointerLink().url, origin.Url("/fake.html"));
}

INSTANTIATE_TEST_SUITE_P(, BrowserLayer, BrowserKinds(), BrowserKindName);

}  // namespace
}  // namespace velonix::testing
