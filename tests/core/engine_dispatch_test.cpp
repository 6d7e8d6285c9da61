// The dispatch pass and the start, test and stop of the worker slots, over the
// fake internet layer.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/core/engine_fixture.h"

namespace velonix::testing {
namespace {

using Dispatch = EngineTest;

// A page whose send stalls until the test releases it (or the slot is stopped).
FakeInternet::Response Stalled() {
  auto response = FakeInternet::Page("<html>stalled</html>");
  response.stall_send = true;
  return response;
}

TEST_F(Dispatch, CreatesIdleSlotsWithTheSizeLimitOfTheSlider) {
  module.Settings.MaxByteFileSlide = 101;
  Start(5);
  // The loop runs to kMaxSlots although Start asked for 5: the slots above the count exist too and
  // stand idle.
  for (int i = 1; i <= kMaxSlots; ++i) {
    ThreadClass& slot = Slot(i);
    EXPECT_EQ(slot.ThreadIndex.load(), i);
    EXPECT_EQ(slot.ThreadId.load(), 0u);
    EXPECT_EQ(slot.ThreadStatus.get(), kThreadEnd);
    EXPECT_EQ(slot.ThreadUrl.get(), "");
    // The slider counts in steps of 200 bytes: 101 * 200 = 20200.
    EXPECT_DOUBLE_EQ(slot.ThreadMaxByteFile.load(), 20200.0);
  }
  // Worker slots are numbered from 1, so 0 yields a null pointer and not a slot.
  EXPECT_EQ(module.Slots.WorkerSlot(0), nullptr);
  EXPECT_EQ(module.Slots.ThreadCount.load(), 5);
}

TEST_F(Dispatch, TwoIdleSlotsTakeTheFirstAndSecondWaitingLinksInSlotOrder) {
  Start(2);
  for (const char* url : {"http://srv/a.htm", "http://srv/b.htm", "http://srv/c.htm"}) {
    net.SetResponse(url, Stalled());
    module.Queue.InsertLink(url, "http://srv/index.htm");
  }
  // Cleared so that the 5000 found below must come from this pass, which gives links out. A pass
  // that finds every slot busy leaves the value at 0.
  module.TickAccumulators[0] = 0;

  EXPECT_TRUE(module.OnCacheChanged());

  EXPECT_EQ(module.Slots.SlotUrlOf(1), "http://srv/a.htm");
  EXPECT_EQ(module.Slots.SlotUrlOf(2), "http://srv/b.htm");
  EXPECT_EQ(module.Slots.SlotPageOf(1), "http://srv/index.htm");
  EXPECT_EQ(StateOf("http://srv/a.htm"), "Load");
  EXPECT_EQ(StateOf("http://srv/b.htm"), "Load");
  EXPECT_EQ(StateOf("http://srv/c.htm"), "Wait");
  EXPECT_EQ(module.TickAccumulators[0], 5000);
  EXPECT_TRUE(module.Slots.CheckBusyIEThread(1));
  EXPECT_TRUE(module.Slots.CheckBusyIEThread(2));
  EXPECT_FALSE(module.Slots.CheckBusyIEThread(3));
  // The pass only starts the threads. Their sends come later, so the test has to wait for them
  // before it looks at the requests.
  ASSERT_TRUE(net.WaitForSends("http://srv/a.htm", 1, kPatience));
  ASSERT_TRUE(net.WaitForSends("http://srv/b.htm", 1, kPatience));
  EXPECT_EQ(net.Requests("http://srv/c.htm"), 0u);

  net.ReleaseAll();
  ASSERT_TRUE(WaitAllIdle());
}

TEST_F(Dispatch, APassWithEverySlotBusyChangesNothing) {
  Start(2);
  net.SetResponse("http://srv/a.htm", Stalled());
  net.SetResponse("http://srv/b.htm", Stalled());
  module.Queue.InsertLink("http://srv/a.htm", "http://srv/");
  module.Queue.InsertLink("http://srv/b.htm", "http://srv/");
  module.OnCacheChanged();
  // A transfer that has halted proves its slot busy, so neither slot can come free between here
  // and the pass under test.
  ASSERT_TRUE(net.WaitForHalted("http://srv/a.htm", kPatience));
  ASSERT_TRUE(net.WaitForHalted("http://srv/b.htm", kPatience));
  module.Queue.InsertLink("http://srv/c.htm", "http://srv/");
  // Copies taken before the pass; comparing whole lists also catches a change to an entry that the
  // test did not think of.
  const auto urls = module.Queue.LinkUrls();
  const auto states = module.Queue.LinkStates();
  const auto pages = module.Queue.LinkPages();
  module.TickAccumulators[0] = 0;

  EXPECT_TRUE(module.OnCacheChanged());

  EXPECT_EQ(module.Queue.LinkUrls(), urls);
  EXPECT_EQ(module.Queue.LinkStates(), states);
  EXPECT_EQ(module.Queue.LinkPages(), pages);
  EXPECT_EQ(module.TickAccumulators[0], 0);
  net.ReleaseAll();
  ASSERT_TRUE(WaitAllIdle());
}

TEST_F(Dispatch, AnEmptyQueueStillRetiresTheLoadEntriesOfIdleSlots) {
  Start(3);
  net.SetResponse("http://srv/a.gif", FakeInternet::Page(std::string(100, 'x')));
  module.Queue.InsertLink("http://srv/a.gif", "http://srv/");
  module.OnCacheChanged();
  ASSERT_TRUE(WaitAllIdle());
  // The run is over, but its queue entry stays "Load". It is the next pass that retires it, which
  // is why a second call is needed.
  ASSERT_EQ(StateOf("http://srv/a.gif"), "Load");

  EXPECT_TRUE(module.OnCacheChanged());

  EXPECT_EQ(StateOf("http://srv/a.gif"), "");
  EXPECT_FALSE(module.Queue.IsLinked("http://srv/a.gif"));
  EXPECT_EQ(module.Slots.SlotUrlOf(1), "");
  EXPECT_EQ(module.Slots.SlotPageOf(1), "");
  // Still one request: retiring the entry must not load the link again.
  EXPECT_EQ(net.Requests("http://srv/a.gif"), 1u);
}

TEST_F(Dispatch, AWaitingEntryWithoutUrlIsNeverGivenOut) {
  Start(2);
  net.SetResponse("http://srv/b.htm", Stalled());
  module.Queue.InsertLink("http://srv/b.htm", "http://srv/");
  // An empty link queued while no entry is free takes a new entry: "Wait",
  // without a URL.
  ASSERT_EQ(module.Queue.InsertLink("", "http://srv/"), 1);
  ASSERT_EQ(module.Queue.LinkStates()[1], kLinkWait);

  module.OnCacheChanged();

  EXPECT_EQ(module.Slots.SlotUrlOf(1), "http://srv/b.htm");
  // Slot 2 stays idle although an entry is waiting, because the pass skips a "Wait" entry whose
  // URL is empty.
  EXPECT_EQ(module.Slots.SlotUrlOf(2), "");
  EXPECT_FALSE(module.Slots.CheckBusyIEThread(2));
  EXPECT_EQ(module.Queue.LinkStates()[1], kLinkWait);
  EXPECT_EQ(module.Queue.LinkUrls()[1], "");
  net.ReleaseAll();
  ASSERT_TRUE(WaitAllIdle());
}

TEST_F(Dispatch, EachSlotLoadsLinkAfterLinkUntilTheQueueRunsDry) {
  Start(1);
  for (int i = 0; i < 40; ++i) {
    const std::string url = "http://srv/p" + std::to_string(i) + ".htm";
    net.SetResponse(url, FakeInternet::Page("<p>" + std::to_string(i) + "</p>"));
    module.Queue.InsertLink(url, "http://srv/");
  }
  ASSERT_TRUE(RunQueueDry());
  EXPECT_EQ(Registered().size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(net.Requests("http://srv/p" + std::to_string(i) + ".htm"), 1u) << i;
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  EXPECT_EQ(net.OpenHandles(), 0u);
}

TEST_F(Dispatch, StopsAmidManyShortRunsLeaveEverySlotIdleAndEveryHandleClosed) {
  Start(20);
  for (int i = 0; i < 300; ++i) {
    const std::string url = "http://srv/s" + std::to_string(i) + (i % 3 == 0 ? ".gif" : ".htm");
    // Body sizes lie between 100 and 9099 bytes, because % binds tighter than +: i = 243 gives 100
    // + 8991 = 9091 and i = 244 gives 100 + 28 = 128. With small chunks a stop can fall at many
    // points of a transfer.
    auto response = FakeInternet::Page(std::string(static_cast<std::size_t>(100 + i * 37 % 9000), 'b'));
    response.max_chunk = 1024;
    net.SetResponse(url, response);
    module.Queue.InsertLink(url, "http://srv/");
  }
  int passes = 0;
  ASSERT_TRUE(WaitUntil([&] {
    module.OnCacheChanged();
    // Every seventh pass stops slots 1 to 20, so stops land on runs that are starting, reading or
    // already over.
    if (++passes % 7 == 0) module.Slots.StopIEThread(0);
    if (!AllIdle()) return false;
    // Idle slots alone do not end the wait. The last "Load" entries leave the queue in a later
    // pass, so the lambda goes on calling OnCacheChanged until the count is 0.
    return module.Queue.LinkCount() == 0;
  }));

  // A stop reaches idle slots too; nothing shows a run still going.
  for (int i = 1; i <= kMaxSlots; ++i) {
    // An idle slot that was stopped keeps kThreadExit until its next run, since no worker is there
    // to set it back to kThreadEnd.
    const std::string status = Slot(i).ThreadStatus.get();
    EXPECT_TRUE(status == kThreadEnd || status == kThreadExit) << i << " " << status;
  }
  EXPECT_EQ(net.OpenHandles(), 0u);
  // Each link was given out once, whether its run loaded it or was stopped.
  for (int i = 0; i < 300; ++i) {
    const std::string url = "http://srv/s" + std::to_string(i) + (i % 3 == 0 ? ".gif" : ".htm");
    // Zero requests are allowed, because a run stopped before its send asks for nothing; two would
    // mean that the link was given out again.
    EXPECT_LE(net.Requests(url), 1u) << url;
  }
  EXPECT_TRUE(errors.Texts().empty());
}

// One call of StopIEThread: its argument, the ThreadCount in force and the slots that must then
// show kThreadExit.
struct StopRow {
  int argument;
  int thread_count;
  std::vector<int> stopped;
};

TEST_F(Dispatch, StopIEThreadStopsOneSlotOrEverySlotUpToTheCount) {
  // One slot is stopped when the argument lies between 1 and ThreadCount; any other argument stops
  // slots 1 to ThreadCount. So 2 with a count of 2 stops slot 2 alone, while 3 with the same count
  // is out of range and stops slots 1 and 2.
  const StopRow rows[] = {
      {0, 2, {1, 2}}, {21, 2, {1, 2}}, {3, 2, {1, 2}}, {-1, 3, {1, 2, 3}},
      {2, 2, {2}},    {1, 4, {1}},     {20, 20, {20}},
  };
  Start(2);
  for (const auto& row : rows) {
    // Each row leaves some slots at kThreadExit, so they are set back before the next one.
    for (int i = 1; i <= kMaxSlots; ++i) Slot(i).ThreadStatus.set(kThreadEnd);
    // The count is written directly, because SetThreadCount would itself stop slots and spoil the
    // row.
    module.Slots.ThreadCount = row.thread_count;
    module.Slots.StopIEThread(row.argument);
    for (int i = 1; i <= kMaxSlots; ++i) {
      const bool stopped = std::find(row.stopped.begin(), row.stopped.end(), i) != row.stopped.end();
      EXPECT_EQ(Slot(i).ThreadStatus.get(), stopped ? kThreadExit : kThreadEnd)
          << "StopIEThread(" << row.argument << ") with ThreadCount " << row.thread_count << ", slot " << i;
    }
  }
}

TEST_F(Dispatch, AfterALoweredCountTheSlotsAboveFinishAndKeepTheirLinks) {
  Start(3);
  for (const char* url : {"http://srv/a.htm", "http://srv/b.htm", "http://srv/c.htm"}) {
    net.SetResponse(url, Stalled());
    module.Queue.InsertLink(url, "http://srv/");
  }
  module.OnCacheChanged();
  ASSERT_TRUE(net.WaitForHalted("http://srv/c.htm", kPatience));

  module.Slots.SetThreadCount(1);

  EXPECT_EQ(module.Slots.ThreadCount.load(), 1);
  // The stop reaches the stalled transfers: every run ends without a release.
  ASSERT_TRUE(WaitAllIdle());
  // The stop sets kThreadExit, but a worker that is running writes kThreadEnd as it leaves. The
  // idle slots in the SetThreadCount test below have no worker and so keep kThreadExit.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Slot(i).ThreadStatus.get(), kThreadEnd) << i;
  EXPECT_TRUE(Registered().empty());

  net.ReleaseAll();
  net.SetResponse("http://srv/d.htm", FakeInternet::Page("<p>d</p>"));
  module.Queue.InsertLink("http://srv/d.htm", "http://srv/");
  // With the count at 1 this pass looks at slot 1 alone: it retires a.htm and hands out d.htm in
  // the same call. The second pass below then retires d.htm.
  module.OnCacheChanged();
  ASSERT_TRUE(WaitAllIdle());
  module.OnCacheChanged();

  // Slot 1 retired its link and took the new one; slots 2 and 3 are left alone.
  EXPECT_EQ(StateOf("http://srv/a.htm"), "");
  EXPECT_EQ(StateOf("http://srv/b.htm"), "Load");
  EXPECT_EQ(StateOf("http://srv/c.htm"), "Load");
  EXPECT_EQ(module.Slots.SlotUrlOf(2), "http://srv/b.htm");
  EXPECT_EQ(module.Slots.SlotUrlOf(3), "http://srv/c.htm");
  EXPECT_EQ(net.Requests("http://srv/d.htm"), 1u);
  EXPECT_EQ(Registered(), std::vector<std::string>{"http://srv/d.htm"});
}

TEST_F(Dispatch, NavigateIEThreadLeavesABusySlotAlone) {
  Start(1);
  net.SetResponse("http://srv/a.htm", Stalled());
  // Called without the queue, so the only thing that can turn b.htm away below is the busy slot.
  module.Slots.NavigateIEThread(1, "http://srv/a.htm");
  ASSERT_TRUE(net.WaitForHalted("http://srv/a.htm", kPatience));
  const auto id = Slot(1).ThreadId.load();

  module.Slots.NavigateIEThread(1, "http://srv/b.htm");

  // The same thread id means that no second thread was started on the slot.
  EXPECT_EQ(Slot(1).ThreadId.load(), id);
  EXPECT_EQ(Slot(1).ThreadUrl.get(), "http://srv/a.htm");
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadExecuting);
  net.ReleaseAll();
  ASSERT_TRUE(WaitAllIdle());
  // Checked after the slot has become idle, which shows that b.htm was dropped and not kept for
  // later.
  EXPECT_EQ(net.Requests("http://srv/b.htm"), 0u);
}

TEST_F(Dispatch, SetThreadCountStopsTheOldSlotsAndKeepsTheCountInRange) {
  Start(4);
  module.Slots.SetThreadCount(2);
  // The stop works with the old count of 4, so slots 3 and 4 are reached although the new count is
  // 2. Slot 5 lay above the old count and is left alone.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(Slot(i).ThreadStatus.get(), kThreadExit) << i;
  EXPECT_EQ(Slot(5).ThreadStatus.get(), kThreadEnd);
  EXPECT_EQ(module.Slots.ThreadCount.load(), 2);
  module.Slots.SetThreadCount(99);
  // A count above the maximum is cut down to kMaxSlots, 99 here, and does not fail.
  EXPECT_EQ(module.Slots.ThreadCount.load(), kMaxSlots);
}

TEST_F(Dispatch, DebugModeRunsSlotOneOnTheCallingThreadOnly) {
  Start(1, /*debug=*/true);
  net.SetResponse("http://srv/a.htm", FakeInternet::Page("<p>a</p>"));
  module.Queue.InsertLink("http://srv/a.htm", "http://srv/");

  module.OnCacheChanged();

  // The pass prepared slot 1 but started no thread.
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadStart);
  EXPECT_EQ(Slot(1).ThreadUrl.get(), "http://srv/a.htm");
  // A prepared slot does not count as busy while no thread runs on it, though its status is
  // already kThreadStart.
  EXPECT_FALSE(module.Slots.CheckBusyIEThread(1));
  EXPECT_FALSE(Slot(1).ThreadHandler.joinable());
  EXPECT_EQ(net.Requests("http://srv/a.htm"), 0u);

  // In debug mode the caller has to run the slot itself. The same value comes back from a run that
  // reads nothing, so it says nothing about success.
  EXPECT_EQ(module.Slots.MainThreadFunction(Slot(1)), 0xFFFFFFFFu);

  EXPECT_EQ(Registered(), std::vector<std::string>{"http://srv/a.htm"});
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadEnd);
  module.OnCacheChanged();
  EXPECT_EQ(StateOf("http://srv/a.htm"), "");
}

TEST_F(Dispatch, DebugModeHoldsItsRunWhileFrozenInsteadOfPausingTheMainThread) {
  Start(1, /*debug=*/true);
  net.SetResponse("http://srv/a.htm", FakeInternet::Page("<p>a</p>"));
  net.SetResponse("http://srv/b.htm", FakeInternet::Page("<p>b</p>"));
  module.Queue.InsertLink("http://srv/a.htm", "http://srv/");
  module.Queue.InsertLink("http://srv/b.htm", "http://srv/");
  module.Frozen = true;

  module.OnCacheChanged();
  module.Slots.MainThreadFunction(Slot(1));  // returns at once: nothing is sent
  // A prepared run that has not been carried out keeps its slot taken, even though
  // CheckBusyIEThread calls such a slot not busy. Otherwise this pass would retire a.htm unread
  // and give the slot to b.htm.
  module.OnCacheChanged();

  EXPECT_TRUE(net.Transfers().empty());
  EXPECT_EQ(Slot(1).ThreadStatus.get(), kThreadStart);
  EXPECT_EQ(module.Slots.SlotUrlOf(1), "http://srv/a.htm");
  EXPECT_EQ(StateOf("http://srv/a.htm"), "Load");
  EXPECT_EQ(StateOf("http://srv/b.htm"), "Wait");

  module.Frozen = false;
  module.Slots.MainThreadFunction(Slot(1));
  EXPECT_EQ(Registered(), std::vector<std::string>{"http://srv/a.htm"});
  module.OnCacheChanged();
  EXPECT_EQ(module.Slots.SlotUrlOf(1), "http://srv/b.htm");
}

TEST_F(Dispatch, DebugModeNavigatesNoSlotButTheFirst) {
  Start(20);
  // Set after Start has created the slots, so slot 2 exists and it is the mode that turns the call
  // away, not a missing slot.
  module.DebugMode = true;
  module.Slots.NavigateIEThread(2, "http://srv/a.htm");
  EXPECT_EQ(Slot(2).ThreadUrl.get(), "");
  EXPECT_EQ(Slot(2).ThreadStatus.get(), kThreadEnd);
  EXPECT_EQ(Slot(2).ThreadId.load(), 0u);
  EXPECT_FALSE(Slot(2).ThreadHandler.joinable());
}

TEST_F(Dispatch, DebugModeSkipsSlotsThatWereNeverCreated) {
  Start(1, /*debug=*/true);
  // Ok on the Setting tab may raise the count above the one slot.
  module.Slots.SetThreadCount(3);
  for (const char* url : {"http://srv/a.htm", "http://srv/b.htm"}) {
    net.SetResponse(url, FakeInternet::Page("<p>x</p>"));
    module.Queue.InsertLink(url, "http://srv/");
  }
  EXPECT_TRUE(module.OnCacheChanged());
  // With a count of 3 and one slot created, 0 walks over slots 2 and 3, and 3 names a missing slot
  // directly. Both calls must pass over them without an error box.
  module.Slots.StopIEThread(0);
  module.Slots.StopIEThread(3);
  EXPECT_FALSE(module.Slots.CheckBusyIEThread(3));
  EXPECT_EQ(module.Slots.SlotUrlOf(2), "");
  // b.htm stays queued, since the slot that would have taken it does not exist.
  EXPECT_EQ(StateOf("http://srv/b.htm"), "Wait");
  EXPECT_TRUE(errors.Texts().empty());
}

}  // namespace
}  // namespace velonix::testing
