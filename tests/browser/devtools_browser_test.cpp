// The DevTools layer against a real headless Chromium: windows, documents,
// links, frames, busy pages, closing, activation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser_fixture.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST_F(BrowserTest, WindowsArePageTargetsWithUrlTitleAndTargetIdAsHandle) {
  origin.Route("/a.html", Html("<title>Page A</title><p>a</p>"));
  const std::string id = chromium->OpenTab(origin.Url("/a.html"));
  const auto window = WaitLoaded(origin.Url("/a.html"), "Page A");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->LocationName(), "Page A");
  // The handle is the same id that OpenTab returned. Other tests rely on this when they use ids
  // from `chromium` and handles from `browser` interchangeably.
  EXPECT_EQ(window->ParentHwnd(), id);
  EXPECT_FALSE(window->Busy());

  // Only "page" targets count: the start tab (about:blank) is one, the
  // browser's internal "browser_ui" pages are not.
  const auto pages = chromium->Pages();
  EXPECT_EQ(browser->Count(), static_cast<long>(pages.size()));
  EXPECT_TRUE(browser->Connected());
}

TEST_F(BrowserTest, WindowsKeepTheOrderInWhichTheyFirstAppeared) {
  for (const char* name : {"/1.html", "/2.html", "/3.html"})
    origin.Route(name, Html(std::string("<p>") + name));
  std::vector<std::string> ids;
  // Each tab must be seen loaded before the next one opens. Opened all at once, several could
  // first appear in the same round, and the order of first appearance would not be fixed by the
  // test.
  for (const char* name : {"/1.html", "/2.html", "/3.html"}) {
    ids.push_back(chromium->OpenTab(origin.Url(name)));
    ASSERT_NE(WaitLoaded(origin.Url(name)), nullptr) << name;
  }
  // Leaves out the start tab, whose about:blank address does not begin with "http".
  auto web_windows = [&] {
    std::vector<std::string> out;
    for (const auto& url : WindowUrls())
      if (url.starts_with("http")) out.push_back(url);
    return out;
  };
  const std::vector<std::string> expected = {origin.Url("/1.html"), origin.Url("/2.html"),
                                             origin.Url("/3.html")};
  EXPECT_EQ(web_windows(), expected);

  // Activating the first tab moves it to the front of /json/list, not in the
  // collection.
  chromium->ActivateTab(ids[0]);
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return chromium->Pages().front().id == ids[0]; }));
  // The reorder has to be visible in Chromium's list first, and then a round has to pass.
  // Otherwise the comparison could succeed on a collection read before the activation.
  ASSERT_TRUE(browser->WaitForRound(5s));
  EXPECT_EQ(web_windows(), expected);

  // A tab opened later joins at the end; a closed one leaves without
  // reordering the others.
  origin.Route("/4.html", Html("<p>4"));
  chromium->OpenTab(origin.Url("/4.html"));
  ASSERT_NE(WaitLoaded(origin.Url("/4.html")), nullptr);
  // Tab 4 is already in the collection at this point, giving four web windows, so a size of 3 can
  // only come from this close. Without the wait above, tabs 1, 2 and 3 alone would satisfy the
  // size check too early.
  chromium->CloseTab(ids[1]);
  ASSERT_TRUE(Eventually([&] { return web_windows().size() == 3; }));
  EXPECT_THAT(web_windows(),
              ElementsAre(origin.Url("/1.html"), origin.Url("/3.html"), origin.Url("/4.html")));
}

TEST_F(BrowserTest, LinksAreAbsoluteHrefsInDocumentOrder) {
  // Covers a relative file, an absolute address with query and fragment, an anchor without href,
  // an image map area and a directory. The anchor without href yields no link and the area does,
  // which makes five links from six elements.
  origin.Route("/links.html", Html("<a href='rel.html'>r</a>"
                                   "<a href='http://example.invalid/remote.gif?x=1#f'>remote</a>"
                                   "<a name='anchor-without-href'>n</a>"
                                   "<map name='m'><area href='/area.htm' shape='rect' coords='0,0,1,1'></map>"
                                   "<a href='sub/dir/'>dir</a>"
                                   "<a href='" +
                                   Remote("/other.html") + "'>other</a>"));
  chromium->OpenTab(origin.Url("/links.html"));
  const auto window = WaitLoaded(origin.Url("/links.html"));
  ASSERT_NE(window, nullptr);
  const auto document = window->Document();
  EXPECT_EQ(document->url(), origin.Url("/links.html"));
  EXPECT_THAT(Links(*document),
              ElementsAre(origin.Url("/rel.html"), "http://example.invalid/remote.gif?x=1#f",
                          origin.Url("/area.htm"), origin.Url("/sub/dir/"), Remote("/other.html")));
  EXPECT_EQ(document->FramesLength(), 0);
  // Five links have the indexes 0 to 4, so 5 is the first one out of range. With no frames, index
  // 0 is already out of range for FrameDocument.
  EXPECT_THROW(document->Link(5), PlatformError);
  EXPECT_THROW(document->FrameDocument(0), PlatformError);
}

TEST_F(BrowserTest, LinksAddedByTheLoadedPageAreSeenInALaterRound) {
  origin.Route("/dynamic.html", Html("<body><a href='first.html'>1</a></body>"));
  const std::string id = chromium->OpenTab(origin.Url("/dynamic.html"));
  const auto before = WaitLoaded(origin.Url("/dynamic.html"));
  ASSERT_NE(before, nullptr);
  ASSERT_THAT(Links(*before->Document()), ElementsAre(origin.Url("/first.html")));

  // The script changes the document without navigating, so the tab keeps its address and the new
  // link can only show up when the page is read again.
  chromium->Evaluate(id,
                     "(() => { const a = document.createElement('a'); a.href = 'added.html';"
                     " document.body.appendChild(a); return 1; })()");
  std::vector<std::string> links;
  EXPECT_TRUE(Eventually([&] {
    // A window object keeps what its round saw, so every try has to fetch a new one; asking
    // `before` again would not show the added link. When no loaded window is found, `links` keeps
    // its last value for the message of the final check.
    const auto window = LoadedWindow(origin.Url("/dynamic.html"));
    if (window) links = Links(*window->Document());
    return links.size() == 2;
  }));
  EXPECT_THAT(links, ElementsAre(origin.Url("/first.html"), origin.Url("/added.html")));
}

TEST_F(BrowserTest, FramesetFramesAreReadInOrderWithTheirLinks) {
  origin.Route("/frames.html",
               Html("<frameset cols='50%,50%'><frame src='/left.html'><frame src='/right.html'>"
                    "</frameset>"));
  origin.Route("/left.html", Html("<a href='l1.html'>1</a><a href='l2.gif'>2</a>"));
  origin.Route("/right.html", Html("<a href='r1.html'>1</a>"));
  chromium->OpenTab(origin.Url("/frames.html"));
  const auto window = WaitLoaded(origin.Url("/frames.html"));
  ASSERT_NE(window, nullptr);
  const auto document = window->Document();
  // A frameset page has no links of its own, and those of its frames are not merged into it: they
  // are reached only through FrameDocument.
  EXPECT_TRUE(Links(*document).empty());
  ASSERT_EQ(document->FramesLength(), 2);
  EXPECT_EQ(document->FrameDocument(0)->url(), origin.Url("/left.html"));
  EXPECT_THAT(Links(*document->FrameDocument(0)), ElementsAre(origin.Url("/l1.html"), origin.Url("/l2.gif")));
  EXPECT_EQ(document->FrameDocument(1)->url(), origin.Url("/right.html"));
  EXPECT_THAT(Links(*document->FrameDocument(1)), ElementsAre(origin.Url("/r1.html")));
}

TEST_F(BrowserTest, CrossSiteAndSameSiteFramesAreReadInDocumentOrder) {
  OriginServer third;  // 127.0.0.1 on another port: another origin of the same site
  // The frames mix the cases on purpose: first another site with a frame nested inside, then the
  // same origin, then the same site on another port. Each page has one link with a distinct name,
  // so a link attributed to the wrong frame is noticed.
  origin.Route("/top.html", Html("<a href='top-link.html'>t</a>"
                                 "<iframe src='" +
                                 Remote("/cross.html") +
                                 "'></iframe>"
                                 "<iframe src='/same.html'></iframe>"
                                 "<iframe src='" +
                                 third.Url("/port.html") + "'></iframe>"));
  origin.Route("/same.html", Html("<a href='same-link.html'>s</a>"));
  other.Route("/cross.html", Html("<a href='cross-link.html'>c</a><iframe src='/nested.html'></iframe>"));
  other.Route("/nested.html", Html("<a href='nested-link.html'>n</a>"));
  third.Route("/port.html", Html("<a href='port-link.html'>p</a>"));
  const std::string id = chromium->OpenTab(origin.Url("/top.html"));
  // The frames must have loaded before the target list is read, or the cross-site frame might not
  // be listed yet.
  ASSERT_TRUE(chromium->WaitForLoad(id));

  // The cross-site frame runs in a process of its own: it is its own target.
  bool own_target = false;
  for (const auto& target : chromium->Targets())
    if (target.type == "iframe" && target.parent_id == id) own_target = true;
  EXPECT_TRUE(own_target);

  // Declared outside the lambda so that the checks below read the same document that met the
  // condition, and so that the failure message can tell how many frames were last seen.
  std::shared_ptr<BrowserDocument> document;
  ASSERT_TRUE(Eventually([&] {
    const auto window = LoadedWindow(origin.Url("/top.html"));
    if (!window) return false;
    try {
      document = window->Document();
      // The top document has three direct frames; /nested.html belongs to /cross.html and must not
      // make it four. Until all three are there, or while reading throws, the try counts as failed
      // and is repeated.
      return document->FramesLength() == 3;
    } catch (const PlatformError&) {
      return false;
    }
  })) << "frames seen: "
      << (document ? document->FramesLength() : -1);
  // The cross-site frame comes first although it is a separate target: the position follows the
  // iframe elements in the page, not the process a frame runs in.
  EXPECT_THAT(FrameUrls(*document),
              ElementsAre(Remote("/cross.html"), origin.Url("/same.html"), third.Url("/port.html")));
  EXPECT_THAT(Links(*document), ElementsAre(origin.Url("/top-link.html")));
  const auto cross = document->FrameDocument(0);
  EXPECT_THAT(Links(*cross), ElementsAre(Remote("/cross-link.html")));
  // The nested frame is found below the cross-site document, which shows that frames inside a
  // separate target are read as well.
  ASSERT_EQ(cross->FramesLength(), 1);
  EXPECT_EQ(cross->FrameDocument(0)->url(), Remote("/nested.html"));
  EXPECT_THAT(Links(*cross->FrameDocument(0)), ElementsAre(Remote("/nested-link.html")));
  EXPECT_THAT(Links(*document->FrameDocument(1)), ElementsAre(origin.Url("/same-link.html")));
  EXPECT_THAT(Links(*document->FrameDocument(2)), ElementsAre(third.Url("/port-link.html")));
}

TEST_F(BrowserTest, PageIsBusyUntilItsLastImageHasLoaded) {
  origin.Route("/fast.gif", Gif());
  // The request for /slow.gif is held until the gate opens, which keeps the page's load event from
  // firing. Other targets get nullopt, so the fallback gives no answer for them.
  origin.SetFallback([&](const OriginRequest& request) -> std::optional<OriginResponse> {
    if (!request.target.starts_with("/slow.gif")) return std::nullopt;
    gate.Wait();
    return Gif();
  });
  origin.Route("/busy.html", Html("<a href='x.html'>x</a><img src='/fast.gif'><img src='/slow.gif'>"));
  chromium->OpenTab(origin.Url("/busy.html"));

  std::shared_ptr<BrowserWindow> window;
  // The window has to be caught while it is busy, so the address alone is not enough. A
  // PlatformError from a try falls through to `return false` and the next try starts over.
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
  // While loading, the document and its links can already be read.
  EXPECT_THAT(Links(*window->Document()), ElementsAre(origin.Url("/x.html")));

  // Lets the held image answer go out, after which the page can finish loading; everything that
  // needs a busy page has to stand before this line.
  gate.Release();
  EXPECT_NE(WaitLoaded(origin.Url("/busy.html")), nullptr);
  // The window object of the earlier round keeps what it saw.
  EXPECT_TRUE(window->Busy());
}

TEST_F(BrowserTest, TwoTabsOnTheSamePageAreTwoWindows) {
  origin.Route("/same.html", Html("<title>Same</title><a href='l.html'>l</a>"));
  const std::string first = chromium->OpenTab(origin.Url("/same.html"));
  const std::string second = chromium->OpenTab(origin.Url("/same.html"));
  std::vector<std::string> handles;
  ASSERT_TRUE(Eventually([&] {
    // Without clearing, one tab seen in two tries would add up to two handles and end the wait
    // wrongly. It also discards what a try collected before it threw.
    handles.clear();
    try {
      const long n = browser->Count();
      for (long i = 0; i < n; ++i) {
        auto window = browser->Item(i);
        if (window->LocationURL() == origin.Url("/same.html") && !window->Busy())
          handles.push_back(window->ParentHwnd());
      }
    } catch (const PlatformError&) {
    }
    return handles.size() == 2;
  }));
  // Address and title are equal for both tabs, so the handle is what tells them apart. The order
  // is left open here, since both tabs are opened without waiting for the first to appear.
  EXPECT_THAT(handles, ::testing::UnorderedElementsAre(first, second));
}

TEST_F(BrowserTest, WindowOfAnEarlierRoundStaysSafeAfterItsTabCloses) {
  origin.Route("/close.html", Html("<a href='c.html'>c</a>"));
  const std::string id = chromium->OpenTab(origin.Url("/close.html"));
  const auto window = WaitLoaded(origin.Url("/close.html"));
  ASSERT_NE(window, nullptr);
  // Taken while the tab is still open and used as the reference below, so the test does not depend
  // on how many other tabs exist.
  const long before = browser->Count();

  chromium->CloseTab(id);
  ASSERT_TRUE(Eventually([&] {
    try {
      return browser->Count() == before - 1;
    } catch (const PlatformError&) {
      return false;
    }
  }));
  // These reads go to the window object obtained before the close, which must still give its
  // address and links although the collection no longer contains it.
  EXPECT_EQ(window->LocationURL(), origin.Url("/close.html"));
  EXPECT_THAT(Links(*window->Document()), ElementsAre(origin.Url("/c.html")));
  for (long i = 0; i < browser->Count(); ++i) EXPECT_NE(browser->Item(i)->ParentHwnd(), id);
  // Valid indexes run from 0 to Count() - 1, so Count() itself is the first that must throw.
  EXPECT_THROW(browser->Item(browser->Count()), PlatformError);
  // Bringing forward a closed window does nothing, as for a destroyed window.
  EXPECT_NO_THROW(browser->SetWindowPosition(id));
}

TEST_F(BrowserTest, SetWindowPositionBringsTheTabToTheFront) {
  origin.Route("/one.html", Html("<p>1"));
  origin.Route("/two.html", Html("<p>2"));
  const std::string one = chromium->OpenTab(origin.Url("/one.html"));
  const std::string two = chromium->OpenTab(origin.Url("/two.html"));
  ASSERT_NE(WaitLoaded(origin.Url("/one.html")), nullptr);
  const auto window = WaitLoaded(origin.Url("/two.html"));
  ASSERT_NE(window, nullptr);

  // The other tab has to be in front first. /two.html was opened last and could already lead the
  // list, and then the final check would pass even if SetWindowPosition did nothing.
  chromium->ActivateTab(one);
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return chromium->Pages().front().id == one; }));
  browser->SetWindowPosition(window->ParentHwnd());
  // The result is read from Chromium's own list, not from the layer, whose collection does not
  // reorder on activation.
  EXPECT_TRUE(HeadlessChromium::WaitFor([&] { return chromium->Pages().front().id == two; }));
}

TEST_F(BrowserTest, HandlesThatAreNotTargetIdsAreRefusedWithoutARequest) {
  origin.Route("/keep.html", Html("<p>keep"));
  const std::string id = chromium->OpenTab(origin.Url("/keep.html"));
  ASSERT_NE(WaitLoaded(origin.Url("/keep.html")), nullptr);
  // Put unchecked into a request path, the entries with "/close/" could address the closing of
  // this very tab instead of an activation. The others are an empty handle, one with a query, one
  // with a space and one of 200 characters, which is made of allowed letters but far too long.
  for (const std::string& hostile : std::vector<std::string>{"", "../close/" + id, id + "/../../close/" + id,
                                                             id + "?x", "a b", std::string(200, 'A')})
    EXPECT_THROW(browser->SetWindowPosition(hostile), PlatformError) << hostile;
  // This one has the form of a target id, so it is accepted, and naming no tab is not an error.
  EXPECT_NO_THROW(browser->SetWindowPosition("0123456789ABCDEF0123456789ABCDEF"));  // no such tab
  // The tab is still there.
  bool present = false;
  // Had one of the handles above turned into a close request, the id would be missing from
  // Chromium's list.
  for (const auto& page : chromium->Pages()) present = present || page.id == id;
  EXPECT_TRUE(present);
}

}  // namespace
}  // namespace velonix::testing
