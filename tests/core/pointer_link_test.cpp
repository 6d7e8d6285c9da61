// The link under the user's pointer: it starts at once, ahead of the queue,
// on an extra slot when every counted one is busy, under every rule of a
// queued link; FollowPointer off leaves the engine as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake/fake_browser.h"
#include "tests/core/engine_fixture.h"

namespace velonix::testing {
namespace {

using ::testing::HasSubstr;

constexpr const char* kPage = "http://srv/index.htm";

FakeInternet::Response Stalled() {
  auto response = FakeInternet::Page("<html>stalled</html>");
  response.stall_send = true;
  return response;
}

class PointerLinkTest : public EngineTest {
 protected:
  PointerLinkTest() {
    module.ShellWindowsObject = &browser;
    browser.AddWindow(kPage, "Index");
  }
  ~PointerLinkTest() override {
    net.ReleaseAll();
    WaitAllIdle();
  }

  // Queues stalled links and lets the dispatch pass hand them out.
  void QueueStalled(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
      net.SetResponse(url, Stalled());
      module.Queue.InsertLink(url, kPage);
    }
    module.OnCacheChanged();
  }

  bool Point(const std::string& url, const std::string& page = kPage) {
    browser.PointAt(url, page);
    return module.OnPointerLink();
  }

  FakeBrowserWindows browser;
};

TEST_F(PointerLinkTest, StartsAtOnceAheadOfTheWaitingLinks) {
  Start(2);
  module.Queue.InsertLink("http://srv/a.htm", kPage);
  module.Queue.InsertLink("http://srv/b.htm", kPage);
  net.SetResponse("http://srv/a.htm", Stalled());
  net.SetResponse("http://srv/b.htm", Stalled());
  net.SetResponse("http://srv/p.htm", Stalled());

  // No tick comes in between: the report itself starts it.
  EXPECT_TRUE(Point("http://srv/p.htm"));

  EXPECT_EQ(module.Slots.SlotUrlOf(1), "http://srv/p.htm");
  EXPECT_EQ(module.Slots.SlotPageOf(1), kPage);
  EXPECT_EQ(StateOf("http://srv/p.htm"), "Load");
  ASSERT_TRUE(net.WaitForSends("http://srv/p.htm", 1, kPatience));
}

TEST_F(PointerLinkTest, RunsOnTheExtraSlotWhenEveryCountedSlotIsBusyAndTheMonitorShowsIt) {
  Start(2);
  QueueStalled({"http://srv/a.htm", "http://srv/b.htm", "http://srv/c.htm"});
  ASSERT_TRUE(module.Slots.CheckBusyIEThread(1));
  ASSERT_TRUE(module.Slots.CheckBusyIEThread(2));
  net.SetResponse("http://srv/p.htm", Stalled());

  EXPECT_TRUE(Point("http://srv/p.htm"));

  EXPECT_EQ(module.Slots.SlotUrlOf(3), "http://srv/p.htm");
  EXPECT_EQ(StateOf("http://srv/c.htm"), "Wait");  // the queue keeps its order
  ASSERT_TRUE(net.WaitForSends("http://srv/p.htm", 1, kPatience));
  ASSERT_TRUE(WaitUntil([&] { return Slot(3).ThreadStatus.equals(kThreadExecuting); }));
  module.DisplayMonitor();
  EXPECT_THAT(monitor.ThreadLines, ::testing::Contains(HasSubstr("srv/p.htm")));

  // Once done, the extra slot gives its link back and takes no queued one.
  net.Release("http://srv/p.htm");
  ASSERT_TRUE(WaitUntil([&] { return !module.Slots.CheckBusyIEThread(3); }));
  module.OnCacheChanged();
  EXPECT_EQ(StateOf("http://srv/p.htm"), "");
  EXPECT_EQ(module.Slots.SlotUrlOf(3), "");
  EXPECT_FALSE(module.Slots.CheckBusyIEThread(3));
  EXPECT_EQ(StateOf("http://srv/c.htm"), "Wait");
}

TEST_F(PointerLinkTest, ALinkCachedLoadingOrSeenIsNotFetchedAgain) {
  Start(2);
  QueueStalled({"http://srv/loading.htm"});
  module.Register.InsertCache("http://srv/cached.htm", true);

  EXPECT_FALSE(Point("http://srv/cached.htm"));
  EXPECT_FALSE(Point("http://srv/loading.htm"));
  EXPECT_EQ(net.Requests("http://srv/cached.htm"), 0u);
  EXPECT_EQ(module.Slots.SlotUrlOf(2), "");

  // One report is acted on once, however often the engine looks.
  net.SetResponse("http://srv/p.htm", Stalled());
  EXPECT_TRUE(Point("http://srv/p.htm"));
  EXPECT_FALSE(module.OnPointerLink());
  module.IETimer_Timer();
  ASSERT_TRUE(net.WaitForSends("http://srv/p.htm", 1, kPatience));
  EXPECT_EQ(net.Requests("http://srv/p.htm"), 1u);
}

TEST_F(PointerLinkTest, ANewerPointerLinkReplacesOneThatHasNotStarted) {
  // Every slot counts: there is no extra one, so the pointer link waits first.
  Start(kMaxSlots);
  std::vector<std::string> busy;
  for (int i = 0; i < kMaxSlots; ++i) busy.push_back("http://srv/busy" + std::to_string(i) + ".htm");
  QueueStalled(busy);
  module.Queue.InsertLink("http://srv/queued.htm", kPage);

  EXPECT_TRUE(Point("http://srv/old.htm"));
  EXPECT_TRUE(Point("http://srv/new.htm"));
  EXPECT_EQ(StateOf("http://srv/old.htm"), "Wait");
  EXPECT_EQ(StateOf("http://srv/new.htm"), "Wait");

  net.Release(busy[0]);
  ASSERT_TRUE(WaitUntil([&] { return !module.Slots.CheckBusyIEThread(1); }));
  module.OnCacheChanged();
  EXPECT_EQ(module.Slots.SlotUrlOf(1), "http://srv/new.htm");
  EXPECT_EQ(StateOf("http://srv/queued.htm"), "Wait");
  EXPECT_EQ(StateOf("http://srv/old.htm"), "Wait");  // an ordinary link now
}

TEST_F(PointerLinkTest, EveryRuleOfAQueuedLinkHolds) {
  Start(2);
  module.Settings.FollowRemoteLinks = false;
  struct Case {
    const char* url;
    const char* page;
    const char* why;
  };
  const Case cases[] = {
      {"http://srv/file.zip", kPage, "not a cacheable type"},
      {"http://other/p.htm", kPage, "remote, and remote links are off"},
      {"https://srv/p.htm", kPage, "another scheme is another host"},
      {"ftp://srv/p.htm", kPage, "no web address"},
      {"http://srv/index.htm?x=1", kPage, "the page itself"},
      {"", kPage, "empty"},
      {"http://srv/p.htm", "http://srv/closed.htm", "on a page no open window shows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(Point(c.url, c.page));
  }
  EXPECT_EQ(module.Queue.LinkCount(), 0u);
  EXPECT_TRUE(AllIdle());

  // The same remote link goes once remote links are on.
  module.Settings.FollowRemoteLinks = true;
  net.SetResponse("http://other/p.htm", Stalled());
  EXPECT_TRUE(Point("http://other/p.htm"));
  EXPECT_EQ(module.Slots.SlotUrlOf(1), "http://other/p.htm");
}

TEST_F(PointerLinkTest, FollowPointerOffKeepsTheOrderAndThePace) {
  Start(1);
  module.Settings.FollowPointer = false;
  module.Queue.InsertLink("http://srv/a.htm", kPage);
  net.SetResponse("http://srv/a.htm", Stalled());

  EXPECT_FALSE(Point("http://srv/p.htm"));
  module.IETimer_Timer();  // a tick that is no refresh yet dispatches nothing
  EXPECT_EQ(module.Queue.LinkUrls(), std::vector<std::string>({"http://srv/a.htm"}));
  EXPECT_FALSE(module.Slots.CheckBusyIEThread(1));

  module.OnCacheChanged();
  EXPECT_EQ(module.Slots.SlotUrlOf(1), "http://srv/a.htm");
  EXPECT_EQ(module.Slots.SlotUrlOf(2), "");
  EXPECT_EQ(net.Requests("http://srv/p.htm"), 0u);
}

}  // namespace
}  // namespace velonix::testing
