// The watch pass, the link queue and the Url menu of the core running on the
// real layers: the DevTools layer on a headless Chromium and the BiDi layer
// on a headless Firefox.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "browser_layer_fixture.h"
#include "engine/velonix_module.h"
#include "platform/fake/fake_views.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;

class WatchPass : public BrowserLayerTest {
 protected:
  void SetUp() override {
    BrowserLayerTest::SetUp();
    if (IsSkipped()) return;
    m.Menu = &menu;
    m.Errors = &errors;
    m.Monitor = &monitor;
    m.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    m.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
  }

  void TearDown() override {
    m.ShellWindowsObject = nullptr;
    BrowserLayerTest::TearDown();
  }

  // Starts the browser on these tabs and the watch pass on its layer.
  void StartWatching(const std::vector<std::string>& urls) {
    Start(urls);
    m.ShellWindowsObject = browser.get();
  }

  static std::vector<std::string> Used(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries)
      if (!entry.empty()) out.push_back(entry);
    return out;
  }
  std::vector<std::string> Snapshot() const { return Used(m.PageSnapshot.entries()); }
  std::vector<std::string> Queue() const { return Used(m.Queue.LinkUrls()); }
  std::string PageOf(const std::string& link) const {
    const std::vector<std::string> urls = m.Queue.LinkUrls();
    const auto at = std::find(urls.begin(), urls.end(), link);
    return at == urls.end() ? std::string("(not queued)")
                            : m.Queue.LinkPages()[static_cast<std::size_t>(at - urls.begin())];
  }

  // Runs watch passes, one per round of the layer, until `condition` holds.
  bool PassUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      EXPECT_TRUE(m.OnTimerCache());
      if (condition()) return true;
      browser->WaitForRound(5s);
    }
    return false;
  }

  // Waits until the layer has read the page complete with `frames` frames
  // (and its title, when given).
  bool WaitForPage(const std::string& url, long frames = 0, const std::string& title = {}) {
    return Eventually([&] {
      const auto window = LoadedWindow(url);
      if (!window || (!title.empty() && window->LocationName() != title)) return false;
      try {
        return window->Document()->FramesLength() == frames;
      } catch (const PlatformError&) {
        return false;
      }
    });
  }

  // The handle of the window showing `url`, or "".
  std::string HandleOf(const std::string& url) {
    const auto window = LoadedWindow(url);
    return window ? window->ParentHwnd() : std::string();
  }

  VelonixModule m;
  FakeUrlMenu menu;
  FakeMonitorView monitor;
  CapturingErrorSink errors;
};

TEST_P(WatchPass, SnapshotAndQueueFollowTheWindowsTheirFramesAndTheSwitches) {
  origin.Route("/a.html", Html("<title>A</title>"
                               "<a href='" +
                               Remote("/r1.html") +
                               "'>r1</a>"
                               "<a href='l1.html'>l1</a>"
                               "<iframe src='/f.html'></iframe>"
                               "<a href='" +
                               Remote("/r2.gif") +
                               "'>r2</a>"
                               "<a href='l2.htm#part'>l2</a>"
                               "<a href='doc.pdf'>not cacheable</a>"
                               "<a href='l3.html?q=1'>l3</a>"
                               "<iframe src='" +
                               Remote("/c.html") + "'></iframe>"));
  origin.Route("/f.html", Html("<a href='" + Remote("/fr.jpg") + "'>fr</a><a href='fl.html'>fl</a>"));
  other.Route("/c.html", Html("<a href='c1.html'>c1</a>"));
  origin.Route("/b.html", Html("<title>B</title><a href='b1.html'>b1</a><a href='l1.html'>again</a>"));
  StartWatching({origin.Url("/a.html"), origin.Url("/b.html")});
  ASSERT_TRUE(WaitForPage(origin.Url("/a.html"), 2, "A"));
  ASSERT_TRUE(WaitForPage(origin.Url("/b.html"), 0, "B"));

  m.Settings.FollowRemoteLinks = true;
  m.Settings.FirstFollowLocalLinks = true;
  ASSERT_TRUE(m.OnTimerCache());
  EXPECT_THAT(Snapshot(), ElementsAre(origin.Url("/a.html"), origin.Url("/f.html"), Remote("/c.html"),
                                      origin.Url("/b.html")));
  EXPECT_EQ(m.PrevPageSnapshot, m.PageSnapshot);
  // Each document's local links before its remote ones; a frame's links are
  // judged against the top page's server and belong to the frame's page.
  EXPECT_THAT(Queue(), ElementsAre(origin.Url("/l1.html"), origin.Url("/l2.htm"), origin.Url("/l3.html"),
                                   Remote("/r1.html"), Remote("/r2.gif"), origin.Url("/fl.html"),
                                   Remote("/fr.jpg"), Remote("/c1.html"), origin.Url("/b1.html")));
  EXPECT_EQ(PageOf(origin.Url("/l1.html")), origin.Url("/a.html"));
  EXPECT_EQ(PageOf(origin.Url("/fl.html")), origin.Url("/f.html"));
  EXPECT_EQ(PageOf(Remote("/c1.html")), Remote("/c.html"));
  EXPECT_EQ(PageOf(origin.Url("/b1.html")), origin.Url("/b.html"));

  // Url menu: the web windows' titles in collection order.
  EXPECT_EQ(menu.Captions[0], "A");
  EXPECT_EQ(menu.Captions[1], "B");
  EXPECT_TRUE(menu.Visible[1]);
  EXPECT_FALSE(menu.Visible[2]);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_P(WatchPass, AnUnchangedPassKeepsTheQueueAndTabSwitchingChangesNothing) {
  origin.Route("/one.html", Html(ControlledPage("one", "<title>One</title><a href='1.html'>1</a>")));
  origin.Route("/two.html", Html(ControlledPage("two", "<title>Two</title><a href='2.html'>2</a>")));
  StartWatching({origin.Url("/one.html"), origin.Url("/two.html")});
  ASSERT_TRUE(WaitForPage(origin.Url("/one.html"), 0, "One"));
  ASSERT_TRUE(WaitForPage(origin.Url("/two.html"), 0, "Two"));
  ASSERT_TRUE(m.OnTimerCache());
  const auto queue = Queue();
  ASSERT_THAT(queue, ElementsAre(origin.Url("/1.html"), origin.Url("/2.html")));

  // Bringing the first tab forward (Chromium moves it to the front of its
  // own list) does not reorder the windows: no change, and a link handed out
  // meanwhile is not queued again.
  const auto taken = m.Queue.TakeNextLink();
  ASSERT_TRUE(taken && taken->index == 0);
  browser->SetWindowPosition(HandleOf(origin.Url("/one.html")));
  ASSERT_TRUE(WaitFront("one", origin.Url("/one.html")));
  ASSERT_TRUE(browser->WaitForRound(10s));
  ASSERT_TRUE(browser->WaitForRound(10s));
  const StringList before = m.PrevPageSnapshot;
  ASSERT_TRUE(m.OnTimerCache());
  EXPECT_EQ(m.PrevPageSnapshot, before);
  EXPECT_EQ(Queue(), queue);
  EXPECT_EQ(m.Queue.LinkStates()[0], kLinkLoad);
  EXPECT_EQ(menu.Captions[0], "One");
  EXPECT_EQ(menu.Captions[1], "Two");
}

TEST_P(WatchPass, TwoTabsOnTheSamePageAreOnePageWithTwoMenuEntries) {
  origin.Route("/same.html", Html("<title>Same page</title><a href='s1.html'>1</a><a href='s2.gif'>2</a>"));
  StartWatching({origin.Url("/same.html?first"), origin.Url("/same.html#second")});
  ASSERT_TRUE(PassUntil([&] {
    return menu.Captions[0] == "Same page" && menu.Captions[1] == "Same page" && !Queue().empty();
  }));
  EXPECT_THAT(Snapshot(), ElementsAre(origin.Url("/same.html")));
  EXPECT_THAT(Queue(), ElementsAre(origin.Url("/s1.html"), origin.Url("/s2.gif")));
  EXPECT_EQ(menu.Captions[0], "Same page");
  EXPECT_EQ(menu.Captions[1], "Same page");
}

TEST_P(WatchPass, TabClosedBetweenPassesTakesItsQueuedLinksAlong) {
  origin.Route("/stay.html", Html("<a href='shared.html'>s</a><a href='stay1.html'>1</a>"));
  origin.Route("/go.html", Html(ControlledPage("go", "<a href='go1.html'>1</a><a href='go2.html'>2</a>")));
  StartWatching({origin.Url("/stay.html"), origin.Url("/go.html")});
  ASSERT_TRUE(WaitForPage(origin.Url("/stay.html")));
  ASSERT_TRUE(WaitForPage(origin.Url("/go.html")));
  ASSERT_TRUE(m.OnTimerCache());
  ASSERT_THAT(Queue(), ElementsAre(origin.Url("/shared.html"), origin.Url("/stay1.html"),
                                   origin.Url("/go1.html"), origin.Url("/go2.html")));

  ASSERT_TRUE(CloseAndWait("go", origin.Url("/go.html")));
  // A tab on its way out may still be listed for a round while its page
  // can no longer be read: its menu entry goes with the listing.
  ASSERT_TRUE(PassUntil([&] { return Snapshot().size() == 1 && !menu.Visible[1]; }));
  EXPECT_THAT(Snapshot(), ElementsAre(origin.Url("/stay.html")));
  EXPECT_THAT(Queue(), ElementsAre(origin.Url("/shared.html"), origin.Url("/stay1.html")));
  EXPECT_EQ(m.PrevPageSnapshot, m.PageSnapshot);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_P(WatchPass, BusyPageContributesOnlyOnceCompleteWhenSoSet) {
  origin.SetFallback([&](const OriginRequest& request) -> std::optional<OriginResponse> {
    if (!request.target.starts_with("/slow.gif")) return std::nullopt;
    gate.Wait();
    return Gif();
  });
  origin.Route("/loading.html", Html("<title>Loading</title><a href='x.html'>x</a><img src='/slow.gif'>"));
  StartWatching({origin.Url("/loading.html")});
  m.Settings.StartOnPageCompleted = true;

  // Seen busy by the layer; the pass records nothing for it, but lists it.
  ASSERT_TRUE(Eventually([&] {
    const auto window = BusyWindow(origin.Url("/loading.html"));
    try {
      return window && window->LocationName() == "Loading";
    } catch (const PlatformError&) {
      return false;
    }
  }));
  ASSERT_TRUE(m.OnTimerCache());
  EXPECT_TRUE(Snapshot().empty());
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(menu.Captions[0], "Loading");

  // Unchecked, a loading page counts at once.
  m.Settings.StartOnPageCompleted = false;
  ASSERT_TRUE(PassUntil([&] { return !Queue().empty(); }));
  EXPECT_THAT(Snapshot(), ElementsAre(origin.Url("/loading.html")));
  EXPECT_THAT(Queue(), ElementsAre(origin.Url("/x.html")));

  m.Settings.StartOnPageCompleted = true;
  gate.Release();
  ASSERT_TRUE(WaitForPage(origin.Url("/loading.html")));
  ASSERT_TRUE(m.OnTimerCache());
  EXPECT_THAT(Snapshot(), ElementsAre(origin.Url("/loading.html")));
}

TEST_P(WatchPass, UrlMenuEntriesBringTheirTabsToTheFront) {
  origin.Route("/first.html", Html(ControlledPage("first", "<title>  First page  </title><p>1")));
  origin.Route("/second.html", Html(ControlledPage("second", "<title>Second page</title><p>2")));
  StartWatching({origin.Url("/first.html"), origin.Url("/second.html")});
  ASSERT_TRUE(WaitForPage(origin.Url("/first.html"), 0, "First page"));
  ASSERT_TRUE(WaitForPage(origin.Url("/second.html"), 0, "Second page"));
  ASSERT_TRUE(m.OnTimerCache());
  ASSERT_EQ(menu.Captions[0], "First page");
  ASSERT_EQ(menu.Captions[1], "Second page");

  const std::vector<std::pair<int, std::string>> choices = {{0, "first"}, {1, "second"}, {0, "first"}};
  for (const auto& [index, name] : choices) {
    m.OpenPages.FileUrlIndex_Click(index);
    m.IETimer_Timer();  // carries the choice out
    EXPECT_EQ(m.OpenPages.PendingUrlIndex, -1);
    EXPECT_TRUE(WaitFront(name, origin.Url("/" + name + ".html"))) << "entry " << index;
    const std::string behind = index == 0 ? "second" : "first";
    EXPECT_TRUE(HeadlessChromium::WaitFor([&] { return Visibility(behind) == "hidden"; }))
        << "entry " << index;
  }
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_P(WatchPass, TabNavigatedBetweenPassesSwapsItsPageAndLinks) {
  origin.Route("/before.html",
               Html(ControlledPage("nav", "<a href='b1.html'>1</a><a href='both.html'>both</a>")));
  origin.Route("/after.html", Html("<a href='both.html'>both</a><a href='a1.html'>1</a>"));
  StartWatching({origin.Url("/before.html")});
  ASSERT_TRUE(WaitForPage(origin.Url("/before.html")));
  ASSERT_TRUE(m.OnTimerCache());
  ASSERT_THAT(Queue(), ElementsAre(origin.Url("/b1.html"), origin.Url("/both.html")));

  Tell("nav", "go:/after.html");
  ASSERT_TRUE(PassUntil([&] { return Snapshot() == std::vector<std::string>{origin.Url("/after.html")}; }));
  // The closed page's entries went first, so "both.html" is queued again for
  // the new page, in the lowest free entry.
  EXPECT_THAT(Queue(), ElementsAre(origin.Url("/both.html"), origin.Url("/a1.html")));
  EXPECT_EQ(PageOf(origin.Url("/both.html")), origin.Url("/after.html"));
  EXPECT_EQ(m.PrevPageSnapshot, m.PageSnapshot);
}

TEST_P(WatchPass, PageWithAFrameThatCannotBeReadFailsEveryPassWhileOpen) {
  origin.Route("/host.html",
               Html("<a href='h1.html'>1</a><iframe src='" + Remote("/stuck.html") + "'></iframe>"));
  other.Route("/stuck.html", Html("<a href='s.html'>s</a><script>for (;;) {}</script>"));
  origin.Route("/plain.html", Html(ControlledPage("plain", "<a href='p1.html'>1</a>")));
  StartWatching({origin.Url("/plain.html")});
  ASSERT_TRUE(WaitForPage(origin.Url("/plain.html")));
  ASSERT_TRUE(m.OnTimerCache());
  ASSERT_THAT(Queue(), ElementsAre(origin.Url("/p1.html")));
  const StringList accepted = m.PrevPageSnapshot;

  Tell("plain", "open:/host.html");
  // The layer sees the page, whose cross-site frame hangs in its own process.
  ASSERT_TRUE(Eventually([&] {
    try {
      for (long i = 0; i < browser->Count(); ++i) {
        const auto window = browser->Item(i);
        if (window->LocationURL() != origin.Url("/host.html")) continue;
        const auto document = window->Document();
        if (document->FramesLength() != 1) return false;
        try {
          document->FrameDocument(0);
        } catch (const PlatformError&) {
          return true;
        }
      }
    } catch (const PlatformError&) {
    }
    return false;
  }));
  m.Settings.StartOnPageCompleted = false;  // the page never completes
  for (int pass = 0; pass < 3; ++pass) {
    ASSERT_TRUE(browser->WaitForRound(10s));
    EXPECT_TRUE(m.OnTimerCache());
    EXPECT_EQ(m.PrevPageSnapshot, accepted);
    EXPECT_THAT(Queue(), ElementsAre(origin.Url("/p1.html")));
  }
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_P(WatchPass, AHundredThousandLinkPageAndAHungPageDoNotHoldUpANormalPage) {
  std::string huge = "<title>Huge</title>";
  huge.reserve(2400000);
  for (int i = 0; i < 100000; ++i)
    huge += "<a href='l" + std::to_string(i) + ".gif'>" + std::to_string(i) + "</a>";
  origin.Route("/huge.html", Html(huge));
  // On the other site, so that its renderer is not the others'.
  other.Route("/hang.html", Html("<title>Hang</title><a href='h.gif'>h</a><script>for (;;) {}</script>"));
  origin.Route("/normal.html", Html("<title>Normal</title><a href='n1.gif'>1</a><a href='n2.gif'>2</a>"));
  m.Settings.StartOnPageCompleted = false;  // the hung page never completes
  StartWatching({Remote("/hang.html"), origin.Url("/huge.html"), origin.Url("/normal.html")});

  const auto queued = [&](const std::string& link) {
    const auto queue = Queue();
    return std::find(queue.begin(), queue.end(), link) != queue.end();
  };
  ASSERT_TRUE(PassUntil([&] { return queued(origin.Url("/n1.gif")) && queued(origin.Url("/n2.gif")); }, 60s));
  // The huge page gives its first links, in document order.
  ASSERT_TRUE(PassUntil([&] { return queued(origin.Url("/l0.gif")); }, 60s));
  EXPECT_FALSE(queued(origin.Url("/l20000.gif")));
  EXPECT_FALSE(queued(Remote("/h.gif")));
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_P(WatchPass, ChoosingATabThatClosedMeanwhileDoesNothing) {
  origin.Route("/left.html", Html(ControlledPage("left", "<title>Left</title><p>l")));
  origin.Route("/gone.html", Html(ControlledPage("gone", "<title>Gone</title><p>g")));
  StartWatching({origin.Url("/left.html"), origin.Url("/gone.html")});
  ASSERT_TRUE(WaitForPage(origin.Url("/left.html"), 0, "Left"));
  ASSERT_TRUE(WaitForPage(origin.Url("/gone.html"), 0, "Gone"));
  ASSERT_TRUE(m.OnTimerCache());
  ASSERT_EQ(menu.Captions[1], "Gone");
  browser->SetWindowPosition(HandleOf(origin.Url("/left.html")));
  ASSERT_TRUE(WaitFront("left", origin.Url("/left.html")));

  // Closed after the menu was filled; the layer may or may not have seen it.
  ASSERT_TRUE(CloseAndWait("gone", origin.Url("/gone.html")));
  m.OpenPages.FileUrlIndex_Click(1);
  m.IETimer_Timer();
  EXPECT_EQ(m.OpenPages.PendingUrlIndex, -1);
  EXPECT_EQ(Visibility("left"), "visible");
  if (driver->ListedFirst()) {
    EXPECT_EQ(driver->ListedFirst(), origin.Url("/left.html"));
  }
  EXPECT_TRUE(errors.Texts().empty());
}

// Kills the browser at the pass's second Count(), between the menu step and
// the snapshot walk.
class KillingWindows final : public BrowserWindows {
 public:
  KillingWindows(BrowserWindows& inner, BrowserUnderTest& driver) : inner_(inner), driver_(driver) {}
  long Count() override {
    if (++counts_ == 2) driver_.Kill();
    return inner_.Count();
  }
  std::shared_ptr<BrowserWindow> Item(long i) override { return inner_.Item(i); }
  void SetWindowPosition(const std::string& hwnd) override { inner_.SetWindowPosition(hwnd); }

 private:
  BrowserWindows& inner_;
  BrowserUnderTest& driver_;
  int counts_ = 0;
};

TEST_P(WatchPass, BrowserKilledMidPassFinishesThatPassThenItsPagesAreClosed) {
  origin.Route("/kept.html", Html("<title>Kept</title><a href='k1.html'>1</a><a href='k2.html'>2</a>"));
  StartWatching({origin.Url("/kept.html")});
  ASSERT_TRUE(WaitForPage(origin.Url("/kept.html"), 0, "Kept"));
  ASSERT_TRUE(m.OnTimerCache());
  const auto queue = Queue();
  ASSERT_THAT(queue, ElementsAre(origin.Url("/k1.html"), origin.Url("/k2.html")));
  const StringList accepted = m.PrevPageSnapshot;
  ASSERT_THAT(Used({menu.Captions.begin(), menu.Captions.end()}), ::testing::Contains("Kept"));

  // The pass under way goes on over the windows it pinned.
  KillingWindows killing(*browser, *driver);
  m.ShellWindowsObject = &killing;
  EXPECT_TRUE(m.OnTimerCache());
  m.ShellWindowsObject = browser.get();
  EXPECT_EQ(m.PrevPageSnapshot, accepted);
  EXPECT_EQ(Queue(), queue);

  // The browser has quit with its windows: as when the last page closes, the
  // snapshot falls back to its empty entry, the queue and the menu empty.
  ASSERT_TRUE(Eventually([&] { return CountOr(-1) == 0; }));
  for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(m.OnTimerCache());
  EXPECT_EQ(m.PrevPageSnapshot.size(), 1u);
  EXPECT_THAT(Snapshot(), ::testing::IsEmpty());
  EXPECT_THAT(Queue(), ::testing::IsEmpty());
  EXPECT_THAT(Used({menu.Captions.begin(), menu.Captions.end()}), ::testing::IsEmpty());
  EXPECT_TRUE(m.OpenPages.ActivateUrlWindow(0));  // no window to bring forward: nothing happens
  EXPECT_TRUE(errors.Texts().empty());
}

INSTANTIATE_TEST_SUITE_P(, WatchPass, BrowserKinds(), BrowserKindName);

}  // namespace
}  // namespace velonix::testing
