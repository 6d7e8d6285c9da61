#include <gmock/gmock.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "core_fixture.h"
#include "platform/fake/fake_internet.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Tick : public CoreTest {
 protected:
  // The ticks, from 1, at which a watch pass ran (it reads the window count).
  std::vector<int> WatchPassTicks(int ticks) {
    std::vector<int> out;
    for (int t = 1; t <= ticks; ++t) {
      const long before = browser.Faults.Calls("Count");
      m.IETimer_Timer();
      if (browser.Faults.Calls("Count") != before) out.push_back(t);
    }
    return out;
  }
};

TEST_F(Tick, TheRefreshIntervalRoundsUpToWholeTicks) {
  struct Row {
    int refresh;
    std::vector<int> ticks;
  };
  const Row rows[] = {
      {1250, {5, 10, 15}},
      {1300, {6, 12}},
      {200, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {3000, {12}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("refresh " + std::to_string(row.refresh));
    m.TickAccumulators = {};
    m.Settings.MsecRefreshSlide = row.refresh;
    EXPECT_EQ(WatchPassTicks(15), row.ticks);
  }
}

// The timer may sleep through the ticks before the next due one: waking
// only at those, no watch pass, status look or Monitor redraw is missed.
TEST_F(Tick, SleepingUntilTheNextDueTickMissesNothing) {
  for (const int refresh : {1250, 1300, 200, 3000}) {
    SCOPED_TRACE("refresh " + std::to_string(refresh));
    m.TickAccumulators = {};
    m.StatusAccumulator = 0;
    m.Settings.MsecRefreshSlide = refresh;
    const std::vector<int> passes = WatchPassTicks(60);
    m.TickAccumulators = {};
    m.StatusAccumulator = 0;
    std::set<int> wakes;
    for (int t = 0; t < 60;) {
      const int due = m.TicksUntilDue();
      ASSERT_GE(due, 1);
      for (int i = 0; i < due; ++i) m.IETimer_Timer();
      t += due;
      wakes.insert(t);
    }
    for (const int pass : passes) EXPECT_TRUE(wakes.contains(pass)) << "watch pass at tick " << pass;
    for (int t = 4; t <= 60; t += 4) EXPECT_TRUE(wakes.contains(t)) << "status at tick " << t;
    if (refresh >= 1250) {
      EXPECT_LE(wakes.size(), 60u / 2);
    }
  }
  // A click on an open page's entry is taken at the next tick.
  m.OpenPages.PendingUrlIndex = 0;
  EXPECT_EQ(m.TicksUntilDue(), 1);
  m.OpenPages.PendingUrlIndex = -1;
  // The first run's page comes on time; without a first run that tick only
  // counts.
  m.TickAccumulators = {};
  m.StatusAccumulator = 0;
  m.TickAccumulators[3] = 9750;
  m.FirstRun = true;
  EXPECT_EQ(m.TicksUntilDue(), 1);
  m.FirstRun = false;
  EXPECT_GT(m.TicksUntilDue(), 1);
}

TEST_F(Tick, AMovedSliderAppliesAtOnce) {
  m.Settings.MsecRefreshSlide = 3000;
  EXPECT_THAT(WatchPassTicks(3), IsEmpty());
  m.Settings.MsecRefreshSlide = 500;  // element 7 already holds 750
  EXPECT_THAT(WatchPassTicks(3), ElementsAre(1, 3));
}

TEST_F(Tick, TheMonitorIsRedrawnEveryFiveSecondsAndAtOnceWhenForced) {
  m.Settings.MsecRefreshSlide = 3000;
  for (int t = 1; t < 20; ++t) m.IETimer_Timer();
  EXPECT_EQ(monitor.QueueClears, 0);
  m.IETimer_Timer();  // 20 ticks: 5000 ms
  EXPECT_EQ(monitor.QueueClears, 1);

  m.IETimer_Timer();
  EXPECT_EQ(monitor.QueueClears, 1);
  m.TickAccumulators[0] = 5000;
  m.IETimer_Timer();
  EXPECT_EQ(monitor.QueueClears, 2);
}

TEST_F(Tick, AChangedWatchPassRedrawsTheMonitorAtTheNextTick) {
  m.Settings.MsecRefreshSlide = 200;
  browser.AddWindow("http://srv/a.htm", "A", {"http://srv/a.gif"});
  m.IETimer_Timer();  // the pass sees the new page
  EXPECT_EQ(monitor.QueueClears, 0);
  m.IETimer_Timer();
  EXPECT_EQ(monitor.QueueClears, 1);
  EXPECT_THAT(monitor.QueueLines, ElementsAre("Wait srv/a.gif"));
}

TEST_F(Tick, TheFirstRunReadmeIsShownMaximisedAfterFortyTicksOnce) {
  m.FirstRun = true;
  m.LocalReadmeUrl = "file:///opt/velonix/readme.htm";
  for (int t = 1; t < 40; ++t) m.IETimer_Timer();
  EXPECT_THAT(shell.DisplayedPages, IsEmpty());
  m.IETimer_Timer();
  EXPECT_THAT(shell.DisplayedPages, ElementsAre("file:///opt/velonix/readme.htm"));
  EXPECT_EQ(shell.Maximized, 1);
  EXPECT_FALSE(m.FirstRun);
  for (int t = 0; t < 80; ++t) m.IETimer_Timer();
  EXPECT_EQ(shell.DisplayedPages.size(), 1u);
  EXPECT_EQ(shell.Maximized, 1);
}

TEST_F(Tick, NoReadmeWhenNotTheFirstRun) {
  m.FirstRun = false;
  for (int t = 0; t < 80; ++t) m.IETimer_Timer();
  EXPECT_THAT(shell.DisplayedPages, IsEmpty());
}

class ThrowingShell : public ShellView {
 public:
  void DisplayWebPage(const std::string&) override { throw std::runtime_error("no window"); }
  void MaximizeMainWindow() override {}
};

TEST_F(Tick, AnErrorInATickShowsTheBoxAndSkipsTheRestOfThatTickOnly) {
  ThrowingShell shell_that_fails;
  m.Shell = &shell_that_fails;
  m.FirstRun = true;
  m.Settings.MsecRefreshSlide = 1250;
  const std::vector<int> passes = WatchPassTicks(45);
  // Tick 40 would run a watch pass too; the failure skips it, and the
  // accumulator left at its threshold runs it at the next tick.
  EXPECT_THAT(passes, ElementsAre(5, 10, 15, 20, 25, 30, 35, 41));
  EXPECT_THAT(errors.Texts(), ElementsAre("Error 'no window' in timer event function"));
}

}  // namespace
}  // namespace velonix::testing

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Debug mode as start-up leaves it: one slot, one worker, no thread of its own.
class DebugTick : public ::testing::Test {
 protected:
  DebugTick() {
    m.Internet = &net;
    m.ShellWindowsObject = &browser;
    m.Errors = &errors;
    m.Monitor = &monitor;
    m.Menu = &menu;
    m.Types.SetTextFile("htm,html,shtml,asp,hts,htx");
    m.Types.SetCacheableFile("htm,html,shtml,asp,hts,htx,gif,jpg,jpeg,class,bmp");
    m.InternetHandle = net.InternetOpen("velonix", INTERNET_OPEN_TYPE_PRECONFIG, 0);
    m.DebugMode = true;
    m.SlotCount = 1;
    m.Slots.ThreadCount = 1;
    m.CreateWorkerSlots();
    m.Settings.MsecRefreshSlide = 200;  // a watch pass at every tick
  }

  std::vector<std::string> Queue() const {
    std::vector<std::string> out;
    for (const auto& url : m.Queue.LinkUrls()) {
      if (!url.empty()) out.push_back(url);
    }
    return out;
  }

  std::vector<std::string> Registered() {
    std::lock_guard lock(m.Critical);
    const auto urls = m.Register.Registered();
    return {urls.begin(), urls.end()};
  }

  FakeInternet net;
  FakeBrowserWindows browser;
  FakeUrlMenu menu;
  FakeMonitorView monitor;
  CapturingErrorSink errors;
  VelonixModule m;
};

TEST_F(DebugTick, TheTickLoadsAQueuedLinkOnSlotOneOnTheMainThread) {
  net.SetResponse("http://srv/a.htm", FakeInternet::Page("<img src=\"pic.gif\">"));
  net.SetResponse("http://srv/pic.gif", FakeInternet::Page("GIF89a"));
  browser.AddWindow("http://srv/index.htm", "Index", {"http://srv/a.htm"});
  ThreadClass& slot = *m.Slots.WorkerSlot(1);

  m.IETimer_Timer();

  // The one tick queued the link, handed it to slot 1 and ran the slot's
  // routine itself: the page and its picture are loaded and registered, and
  // no thread was started.
  EXPECT_THAT(net.RequestedUrls(), ElementsAre("http://srv/a.htm", "http://srv/pic.gif"));
  EXPECT_THAT(Registered(), ElementsAre("http://srv/a.htm", "http://srv/pic.gif"));
  EXPECT_FALSE(slot.ThreadHandler.joinable());
  EXPECT_EQ(slot.ThreadId.load(), 0u);
  EXPECT_EQ(slot.ThreadStatus.get(), kThreadEnd);
  EXPECT_EQ(slot.ThreadUrl.get(), "");
  EXPECT_EQ(m.Slots.SlotPageOf(1), "http://srv/index.htm");

  // The next tick retires the loaded entry; nothing is read again.
  m.IETimer_Timer();
  EXPECT_THAT(Queue(), IsEmpty());
  EXPECT_EQ(m.Slots.SlotUrlOf(1), "");
  EXPECT_EQ(net.RequestedUrls().size(), 2u);
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

TEST_F(DebugTick, WithAnEmptyQueueTheTickLeavesSlotOneAlone) {
  // A run prepared on slot 1 is not the tick's business while the queue is
  // empty: only a queue that holds a link gets the direct run.
  net.SetResponse("http://srv/left.htm", FakeInternet::Page("<p>x</p>"));
  m.Slots.WorkerSlot(1)->ThreadUrl.set("http://srv/left.htm");
  m.Slots.WorkerSlot(1)->ThreadStatus.set(kThreadStart);
  browser.AddWindow("http://srv/index.htm", "Index", {"http://srv/a.png"});
  for (int t = 0; t < 5; ++t) m.IETimer_Timer();
  EXPECT_THAT(net.RequestedUrls(), IsEmpty());
  EXPECT_EQ(m.Slots.WorkerSlot(1)->ThreadStatus.get(), kThreadStart);
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

}  // namespace
}  // namespace velonix::testing
