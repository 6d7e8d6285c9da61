// The watch pass, the link queue and the Url menu of the core running on the
// real DevTools layer and a headless Chromium.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/velonix_module.h"
#include "browser_fixture.h"
#include "platform/fake/fake_views.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

class WatchPassTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    if (IsSkipped()) return;
    m.ShellWindowsObject = browser.get();
    m.Menu = &menu;
    m.Errors = &errors;
    m.Monitor = &monitor;
    m.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    m.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
  }

  static std::vector<std::string> Used(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries)
      if (!entry.empty()) out.push_back(entry);
    return out;
  }
  std::vector<std::string> Snapshot() const { return Used(m.PageSnapshot.entries()); }
  std::vector<std::string> Queue() const { return Used(m.Queue.LinkUrl.entries()); }
  std::string PageOf(const std::string& link) const {
    const long i = m.Queue.LinkUrl.Find(link);
    return i < 0 ? std::string("(not queued)") : m.Queue.LinkPage[static_cast<std::size_t>(i)];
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

  VelonixModule m;
  FakeUrlMenu menu;
  FakeMonitorView monitor;
  CapturingErrorSink errors;
};

TEST_F(WatchPassTest, SnapshotAndQueueFollowTheWindowsTheirFramesAndTheSwitches) {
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
  chromium->OpenTab(origin.Url("/a.html"));
  ASSERT_TRUE(WaitForPage(origin.Url("/a.html"), 2, "A"));
  chromium->OpenTab(origin.Url("/b.html"));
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

TEST_F(WatchPassTest, AnUnchangedPassKeepsTheQueueAndTabSwitchingChangesNothing) {
  origin.Route("/one.html", Html("<title>One</title><a href='1.html'>1</a>"));
  origin.Route("/two.html", Html("<title>Two</title><a href='2.html'>2</a>"));
  const std::string one = chromium->OpenTab(origin.Url("/one.html"));
  ASSERT_TRUE(WaitForPage(origin.Url("/one.html"), 0, "One"));
  chromium->OpenTab(origin.Url("/two.html"));
  ASSERT_TRUE(WaitForPage(origin.Url("/two.html"), 0, "Two"));
  ASSERT_TRUE(m.OnTimerCache());
  const auto queue = Queue();
  ASSERT_THAT(queue, ElementsAre(origin.Url("/1.html"), origin.Url("/2.html")));

  // Bringing the first tab forward reorders /json/list, not the windows: no
  // change, and a link handed out meanwhile is not queued again.
  m.Queue.LinkState[0] = "Load";
  chromium->ActivateTab(one);
  ASSERT_TRUE(browser->WaitForRound(10s));
  ASSERT_TRUE(browser->WaitForRound(10s));
  const StringList before = m.PrevPageSnapshot;
  ASSERT_TRUE(m.OnTimerCache());
  EXPECT_EQ(m.PrevPageSnapshot, before);
  EXPECT_EQ(Queue(), queue);
  EXPECT_EQ(m.Queue.LinkState[0], "Load");
  EXPECT_EQ(menu.Captions[0], "One");
  EXPECT_EQ(menu.Captions[1], "Two");
}

TEST_F(WatchPassTest, TwoTabsOnTheSamePageAreOnePageWithTwoMenuEntries) {
  origin.Route("/same.html", Html("<title>Same page</title><a href='s1.html'>1</a><a href='s2.gif'>2</a>"));
  chromium->OpenTab(origin.Url("/same.html?first"));
  chromium->OpenTab(origin.Url("/same.html#second"));
  ASSERT_TRUE(PassUntil([&] {
    return menu.Captions[0] == "Same page" && menu.Captions[1] == "Same page" && !Queue().empty();
  }));
  EXPECT_THAT(Snapshot(), ElementsAre(origin.Url("/same.html")));
  EXPECT_THAT(Queue(), ElementsAre(origin.Url("/s1.html"), origin.Url("/s2.gif")));
  EXPECT_EQ(menu.Captions[0], "Same page");
  EXPECT_EQ(menu.Captions[1], "Same page");
}

TEST_F(WatchPassTest, TabClosedBetweenPassesTakesItsQueuedLinksAlong) {
  origin.Route("/stay.html", Html("<a href='shared.html'>s</a><a href='stay1.html'>1</a>"));
  origin.Route("/go.html", Html("<a href='go1.html'>1</a><a href='go2.html'>2</a>"));
  chromium->OpenTab(origin.Url("/stay.html"));
  ASSERT_TRUE(WaitForPage(origin.Url("/stay.html")));
  const std::string go = chromium->OpenTab(origin.Url("/go.html"));
  ASSERT_TRUE(WaitForPage(origin.Url("/go.html")));
  ASSERT_TRUE(m.OnTimerCache());
  ASSERT_THAT(Queue(), ElementsAre(origin.Url("/shared.html"), origin.Url("/stay1.html"),
                                   origin.Url("/go1.html"), origin.Url("/go2.html")));

  chromium->CloseTab(go);
  ASSERT_TRUE(PassUntil([&] { return Snapshot().size() == 1; }));
  EXPECT_THAT(Snapshot(), ElementsAre(origin.Url("/stay.html")));
  EXPECT_THAT(Queue(), ElementsAre(origin.Url("/shared.html"), origin.Url("/stay1.html")));
  EXPECT_EQ(m.PrevPageSnapshot, m.PageSnapshot);
  EXPECT_FALSE(menu.Visible[1]);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(WatchPassTest, BusyPageContributesOnlyOnceCompleteWhenSoSet) {
  origin.SetFallback([&](const OriginRequest& request) -> std::optional<OriginResponse> {
    if (!request.target.starts_with("/slow.gif")) return std::nullopt;
    gate.Wait();
    return Gif();
  });
  origin.Route("/loading.html", Html("<title>Loading</title><a href='x.html'>x</a><img src='/slow.gif'>"));
  chromium->OpenTab(origin.Url("/loading.html"));
  m.Settings.StartOnPageCompleted = true;

  // Seen busy by the layer; the pass records nothing for it, but lists it.
  ASSERT_TRUE(Eventually([&] {
    try {
      for (long i = 0; i < browser->Count(); ++i) {
        const auto window = browser->Item(i);
        if (window->LocationURL() == origin.Url("/loading.html") && window->LocationName() == "Loading" &&
            window->Busy())
          return true;
      }
    } catch (const PlatformError&) {
    }
    return false;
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

TEST_F(WatchPassTest, TabNavigatedBetweenPassesSwapsItsPageAndLinks) {
  origin.Route("/before.html", Html("<a href='b1.html'>1</a><a href='both.html'>both</a>"));
  origin.Route("/after.html", Html("<a href='both.html'>both</a><a href='a1.html'>1</a>"));
  const std::string id = chromium->OpenTab(origin.Url("/before.html"));
  ASSERT_TRUE(WaitForPage(origin.Url("/before.html")));
  ASSERT_TRUE(m.OnTimerCache());
  ASSERT_THAT(Queue(), ElementsAre(origin.Url("/b1.html"), origin.Url("/both.html")));

  chromium->Navigate(id, origin.Url("/after.html"));
  ASSERT_TRUE(PassUntil([&] { return Snapshot() == std::vector<std::string>{origin.Url("/after.html")}; }));
  // The closed page's entries went first, so "both.html" is queued again for
  // the new page, in the lowest free entry.
  EXPECT_THAT(Queue(), ElementsAre(origin.Url("/both.html"), origin.Url("/a1.html")));
  EXPECT_EQ(PageOf(origin.Url("/both.html")), origin.Url("/after.html"));
  EXPECT_EQ(m.PrevPageSnapshot, m.PageSnapshot);
}

TEST_F(WatchPassTest, PageWithAFrameThatCannotBeReadFailsEveryPassWhileOpen) {
  origin.Route("/host.html",
               Html("<a href='h1.html'>1</a><iframe src='" + Remote("/stuck.html") + "'></iframe>"));
  other.Route("/stuck.html", Html("<a href='s.html'>s</a><script>for (;;) {}</script>"));
  origin.Route("/plain.html", Html("<a href='p1.html'>1</a>"));
  chromium->OpenTab(origin.Url("/plain.html"));
  ASSERT_TRUE(WaitForPage(origin.Url("/plain.html")));
  ASSERT_TRUE(m.OnTimerCache());
  ASSERT_THAT(Queue(), ElementsAre(origin.Url("/p1.html")));
  const StringList accepted = m.PrevPageSnapshot;

  chromium->OpenTab(origin.Url("/host.html"));
  // The layer sees the page, whose cross-site frame hangs in its renderer.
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

TEST_F(WatchPassTest, ChoosingATabThatClosedMeanwhileDoesNothing) {
  origin.Route("/left.html", Html("<title>Left</title><p>l"));
  origin.Route("/gone.html", Html("<title>Gone</title><p>g"));
  const std::string left = chromium->OpenTab(origin.Url("/left.html"));
  ASSERT_TRUE(WaitForPage(origin.Url("/left.html"), 0, "Left"));
  const std::string gone = chromium->OpenTab(origin.Url("/gone.html"));
  ASSERT_TRUE(WaitForPage(origin.Url("/gone.html"), 0, "Gone"));
  ASSERT_TRUE(m.OnTimerCache());
  ASSERT_EQ(menu.Captions[1], "Gone");
  chromium->ActivateTab(left);
  ASSERT_TRUE(HeadlessChromium::WaitFor([&] { return chromium->Pages().front().id == left; }));

  // Closed after the menu was filled; the layer may or may not have seen it.
  chromium->CloseTab(gone);
  m.OpenPages.FileUrlIndex_Click(1);
  m.IETimer_Timer();
  EXPECT_EQ(m.OpenPages.PendingUrlIndex, -1);
  EXPECT_EQ(chromium->Pages().front().id, left);
  EXPECT_TRUE(errors.Texts().empty());
}

// Kills the browser at the pass's second Count(), between the menu step and
// the snapshot walk.
class KillingWindows final : public BrowserWindows {
 public:
  KillingWindows(BrowserWindows& inner, HeadlessChromium& chromium) : inner_(inner), chromium_(chromium) {}
  long Count() override {
    if (++counts_ == 2) chromium_.Kill();
    return inner_.Count();
  }
  std::shared_ptr<BrowserWindow> Item(long i) override { return inner_.Item(i); }
  void SetWindowPosition(const std::string& hwnd) override { inner_.SetWindowPosition(hwnd); }

 private:
  BrowserWindows& inner_;
  HeadlessChromium& chromium_;
  int counts_ = 0;
};

TEST_F(WatchPassTest, BrowserKilledMidPassFinishesThatPassThenItsPagesAreClosed) {
  origin.Route("/kept.html", Html("<title>Kept</title><a href='k1.html'>1</a><a href='k2.html'>2</a>"));
  chromium->OpenTab(origin.Url("/kept.html"));
  ASSERT_TRUE(WaitForPage(origin.Url("/kept.html"), 0, "Kept"));
  ASSERT_TRUE(m.OnTimerCache());
  const auto queue = Queue();
  ASSERT_THAT(queue, ElementsAre(origin.Url("/k1.html"), origin.Url("/k2.html")));
  const StringList accepted = m.PrevPageSnapshot;
  ASSERT_THAT(Used({menu.Captions.begin(), menu.Captions.end()}), ::testing::Contains("Kept"));

  // The pass under way goes on over the windows it pinned.
  KillingWindows killing(*browser, *chromium);
  m.ShellWindowsObject = &killing;
  EXPECT_TRUE(m.OnTimerCache());
  m.ShellWindowsObject = browser.get();
  EXPECT_EQ(m.PrevPageSnapshot, accepted);
  EXPECT_EQ(Queue(), queue);

  // The browser has quit with its windows: as when the last page closes, the
  // snapshot falls back to its empty entry, the queue and the menu empty.
  ASSERT_TRUE(Eventually([&] {
    try {
      return browser->Count() == 0;
    } catch (const PlatformError&) {
      return false;
    }
  }));
  for (int pass = 0; pass < 3; ++pass) EXPECT_TRUE(m.OnTimerCache());
  EXPECT_EQ(m.PrevPageSnapshot.size(), 1u);
  EXPECT_THAT(Snapshot(), ::testing::IsEmpty());
  EXPECT_THAT(Queue(), ::testing::IsEmpty());
  EXPECT_THAT(Used({menu.Captions.begin(), menu.Captions.end()}), ::testing::IsEmpty());
  EXPECT_TRUE(m.OpenPages.ActivateUrlWindow(0));  // no window to bring forward: nothing happens
  EXPECT_TRUE(errors.Texts().empty());
}

}  // namespace
}  // namespace velonix::testing
