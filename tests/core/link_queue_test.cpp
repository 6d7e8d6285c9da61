#include <gmock/gmock.h>

#include <atomic>
#include <thread>

#include "core_fixture.h"
#include "queue_states.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using LinkQueue = CoreTest;

TEST_F(LinkQueue, TheSwitchesOrderLocalAndRemoteLinksPerDocument) {
  struct Row {
    bool follow_remote;
    bool local_first;
    std::vector<std::string> queue;
  };
  const Row rows[] = {
      {false, false, {"http://srv/L1.htm", "http://srv/L2.gif"}},
      {false, true, {"http://srv/L1.htm", "http://srv/L2.gif"}},
      {true, true, {"http://srv/L1.htm", "http://srv/L2.gif", "http://other/R1.htm", "http://x.srv/R2.jpg"}},
      {true, false, {"http://other/R1.htm", "http://srv/L1.htm", "http://x.srv/R2.jpg", "http://srv/L2.gif"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("follow remote ") + (row.follow_remote ? "on" : "off") + ", local first " +
                 (row.local_first ? "on" : "off"));
    VelonixModule module;
    FakeBrowserWindows windows;
    module.ShellWindowsObject = &windows;
    module.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    module.Settings.FollowRemoteLinks = row.follow_remote;
    module.Settings.FirstFollowLocalLinks = row.local_first;
    windows.AddWindow(
        "http://srv/page.htm", "Page",
        {"http://other/R1.htm", "http://srv/L1.htm", "http://x.srv/R2.jpg", "http://srv/L2.gif"});
    module.OnTimerCache();
    EXPECT_EQ(Used(module.Queue.LinkUrls()), row.queue);
  }
}

TEST_F(LinkQueue, LocalFirstAppliesWithinEachDocumentNotAcrossPages) {
  m.Settings.FollowRemoteLinks = true;
  m.Settings.FirstFollowLocalLinks = true;
  browser.AddWindow("http://a.srv/1.htm", "One", {"http://b.srv/r1.gif", "http://a.srv/l1.gif"});
  browser.AddWindow("http://b.srv/2.htm", "Two", {"http://a.srv/r2.gif", "http://b.srv/l2.gif"});
  m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://a.srv/l1.gif", "http://b.srv/r1.gif", "http://b.srv/l2.gif",
                                   "http://a.srv/r2.gif"));
}

TEST_F(LinkQueue, ADifferentCaseOrPortIsAnotherServer) {
  m.Settings.FollowRemoteLinks = false;
  browser.AddWindow("http://srv/page.htm", "Page",
                    {"http://SRV/a.gif", "http://srv:80/b.gif", "http://srv/c.gif", "http://srvx/d.gif"});
  m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://srv/c.gif"));
}

TEST_F(LinkQueue, OnlyCacheableUncachedUnqueuedLinksEnterCutAtTheQuery) {
  m.Register.InsertCache("http://srv/cached.gif", true);
  browser.AddWindow("http://srv/page.htm", "Page",
                    {"http://srv/a.png", "http://srv/cached.gif", "http://srv/b.gif?size=2",
                     "http://srv/b.gif#x", "http://srv/cgi?f=c.gif", "http://srv/dir/", "http://srv/d.HTM"});
  m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://srv/b.gif", "http://srv/dir/"));
  EXPECT_THAT(m.Queue.LinkStates()[0], kLinkWait);
  EXPECT_THAT(m.Queue.LinkPages()[0], "http://srv/page.htm");
}

TEST_F(LinkQueue, AFrameLinkKeepsItsFramePageButIsJudgedAgainstTheTopPage) {
  m.Settings.FollowRemoteLinks = false;
  auto w = browser.AddWindow("http://top.srv/index.htm", "Index");
  w->Doc->AddFrame("http://frame.srv/menu.htm?x=1",
                   {"http://top.srv/local.gif", "http://frame.srv/remote.gif"});
  m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://top.srv/local.gif"));
  EXPECT_EQ(m.Queue.LinkPages()[0], "http://frame.srv/menu.htm");
}

TEST_F(LinkQueue, ALinkOnTwoPagesIsQueuedOnceAndMovesWhenItsPageCloses) {
  auto first =
      browser.AddWindow("http://srv/one.htm", "One", {"http://srv/shared.gif", "http://srv/only1.gif"});
  browser.AddWindow("http://srv/two.htm", "Two", {"http://srv/shared.gif"});
  m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://srv/shared.gif", "http://srv/only1.gif"));
  EXPECT_EQ(m.Queue.LinkPages()[0], "http://srv/one.htm");

  browser.RemoveWindow(first);
  m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://srv/shared.gif"));
  EXPECT_EQ(m.Queue.LinkPages()[0], "http://srv/two.htm");
  EXPECT_EQ(m.Queue.LinkStates()[0], kLinkWait);
}

TEST_F(LinkQueue, ClosingAPageStopsItsSlotsAndFreesItsEntriesInAnyState) {
  m.Slots.ThreadCount = 3;
  m.SlotCount = 3;
  m.CreateWorkerSlots();
  auto closing =
      browser.AddWindow("http://srv/closing.htm", "Closing", {"http://srv/a.gif", "http://srv/b.gif"});
  browser.AddWindow("http://srv/staying.htm", "Staying", {"http://srv/c.gif"});
  m.OnTimerCache();
  ASSERT_THAT(Queue(), ElementsAre("http://srv/a.gif", "http://srv/b.gif", "http://srv/c.gif"));
  // Slot 2 loads a.gif for the closing page, slot 3 c.gif for the other;
  // b.gif waits.
  HandOutLinks(m.Queue, [](long i) { return i != 1; });
  ASSERT_THAT(m.Queue.LinkStates(), ElementsAre(kLinkLoad, kLinkWait, kLinkLoad));
  m.Slots.AssignSlot(2, "http://srv/a.gif", "http://srv/closing.htm");
  m.Slots.AssignSlot(3, "http://srv/c.gif", "http://srv/staying.htm");

  browser.RemoveWindow(closing);
  m.OnTimerCache();
  EXPECT_EQ(m.Slots.WorkerSlot(2)->ThreadStatus.get(), kThreadExit);
  EXPECT_EQ(m.Slots.WorkerSlot(1)->ThreadStatus.get(), kThreadEnd);
  EXPECT_EQ(m.Slots.WorkerSlot(3)->ThreadStatus.get(), kThreadEnd);
  EXPECT_THAT(m.Queue.LinkUrls(), ElementsAre("", "", "http://srv/c.gif"));
  EXPECT_THAT(m.Queue.LinkStates(), ElementsAre("", "", kLinkLoad));
  EXPECT_THAT(m.Queue.LinkPages(), ElementsAre("", "", "http://srv/staying.htm"));
}

TEST_F(LinkQueue, NewLinksFillTheLowestFreeEntries) {
  EXPECT_EQ(m.Queue.InsertLink("http://srv/a.gif", "p"), 0);
  EXPECT_EQ(m.Queue.InsertLink("http://srv/b.gif", "p"), 1);
  EXPECT_EQ(m.Queue.InsertLink("http://srv/c.gif", "p"), 2);
  EXPECT_EQ(m.Queue.InsertLink("http://srv/b.gif", "q"), -1);
  m.Queue.DeleteLink(0);
  EXPECT_EQ(m.Queue.InsertLink("http://srv/d.gif", "q"), 0);
  EXPECT_THAT(m.Queue.LinkUrls(), ElementsAre("http://srv/d.gif", "http://srv/b.gif", "http://srv/c.gif"));
  EXPECT_THAT(m.Queue.LinkPages(), ElementsAre("q", "p", "p"));
  EXPECT_TRUE(m.Queue.IsLinked("http://srv/c.gif"));
  EXPECT_FALSE(m.Queue.IsLinked("http://srv/a.gif"));
}

TEST_F(LinkQueue, CheckCountLinkShrinksAnEmptyQueueToOneEntry) {
  EXPECT_FALSE(m.Queue.CheckCountLink());
  m.Queue.InsertLink("http://srv/a.gif", "p");
  m.Queue.InsertLink("http://srv/b.gif", "p");
  m.Queue.DeleteLink(0);
  EXPECT_TRUE(m.Queue.CheckCountLink());
  EXPECT_EQ(m.Queue.LinkUrls().size(), 2u);
  m.Queue.DeleteLink(1);
  EXPECT_FALSE(m.Queue.CheckCountLink());
  EXPECT_EQ(m.Queue.LinkUrls().size(), 1u);
  EXPECT_EQ(m.Queue.LinkStates().size(), 1u);
  EXPECT_EQ(m.Queue.LinkPages().size(), 1u);
  EXPECT_EQ(m.Queue.InsertLink("http://srv/c.gif", "p"), 0);
}

TEST_F(LinkQueue, DeletingAnEntryThatDoesNotExistShowsTheBox) {
  m.Queue.DeleteLink(7);
  m.Queue.DeleteLink(-1);
  ASSERT_EQ(errors.Texts().size(), 2u);
  EXPECT_EQ(errors.Texts()[0], "Error 'Subscript out of range' in DeleteLink function");
  EXPECT_EQ(m.Queue.LinkUrls().size(), 1u);
}

TEST_F(LinkQueue, AWindowClosingDuringTheRebuildFailsItQuietly) {
  browser.AddWindow("http://srv/a.htm", "A", {"http://srv/a.gif"});
  auto b = browser.AddWindow("http://srv/b.htm", "B", {"http://srv/b.gif"});
  ASSERT_TRUE(m.TakePageSnapshot(m.PageSnapshot));
  b->Faults.FailOn("Document");
  EXPECT_FALSE(m.BuildLinkQueue());
  EXPECT_THAT(Queue(), ElementsAre("http://srv/a.gif"));
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

TEST_F(LinkQueue, WorkersMayAskAndRegisterWhileTheMainThreadRebuilds) {
  std::vector<std::string> links;
  for (int i = 0; i < 200; ++i) links.push_back("http://srv/" + std::to_string(i) + ".gif");
  auto a = browser.AddWindow("http://srv/a.htm", "A", links);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; !stop.load(); i = (i + 1) % 200) {
        const std::string url = links[static_cast<std::size_t>(i)];
        if (m.CheckUrlCacheable(url) || m.Queue.IsLinked(url))
          m.Register.InsertCache(url + std::to_string(w), true);
      }
    });
  }
  for (int pass = 0; pass < 20; ++pass) {
    a->Url = a->Doc->Url = "http://srv/a" + std::to_string(pass % 2) + ".htm";
    m.OnTimerCache();
    m.Queue.CheckCountLink();
  }
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(Queue().size(), 200u);
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

}  // namespace
}  // namespace velonix::testing
