#include <gmock/gmock.h>

#include <stdexcept>

#include "cache/http_file_name.h"
#include "core_fixture.h"
#include "queue_states.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GetHttpFileName, ShortensUrlsForDisplay) {
  const std::pair<const char*, const char*> rows[] = {
      {"http://srv/dir/a.htm", "srv/dir/a.htm"},
      {"  http://srv/dir/a.htm  ", "srv/dir/a.htm"},
      {"ftp://srv/a", "ftp://srv/a"},
      {"http://", "http://"},
      {"http://   ", "http://"},
      {"HTTP://srv/", "HTTP://srv/"},
      {"", ""},
  };
  for (const auto& [url, name] : rows) {
    SCOPED_TRACE(std::string("url: '") + url + "'");
    EXPECT_EQ(GetHttpFileName(url), name);
  }
}

class DisplayMonitorTest : public CoreTest {
 protected:
  DisplayMonitorTest() {
    m.Slots.ThreadCount = 3;
    m.SlotCount = 3;
    m.CreateWorkerSlots();
  }
  void Executing(int slot, const std::string& url, std::uint32_t id, std::int32_t rate) {
    auto& s = *m.Slots.WorkerSlot(slot);
    s.ThreadStatus.set(kThreadExecuting);
    s.ThreadUrl.set(url);
    s.ThreadId = id;
    s.ThreadByteSec = rate;
  }
};

TEST_F(DisplayMonitorTest, ListsWaitingLinksAndLoadingWorkers) {
  m.Queue.InsertLink("http://srv/a.htm", "p");
  m.Queue.InsertLink("http://srv/b.gif", "p");
  m.Queue.InsertLink("http://srv/c.gif", "p");
  HandOutLinks(m.Queue, [](long i) { return i == 1; });
  m.Queue.DeleteLink(2);
  m.Queue.InsertLink("http://srv/d.gif", "p");  // takes entry 2
  Executing(3, "http://srv/dir/page.htm", 42, 2048);
  Executing(1, "http://srv/b.gif", 7, 0);
  Executing(2, "", 9, 10);  // no URL
  m.Slots.WorkerSlot(2)->ThreadUrl.set("http://srv/x.gif");
  m.Slots.WorkerSlot(2)->ThreadId = 0;  // not running

  m.DisplayMonitor();
  EXPECT_THAT(monitor.QueueLines, ElementsAre("Wait srv/a.htm", "Wait srv/d.gif"));
  EXPECT_THAT(monitor.ThreadLines,
              ElementsAre("Load srv/b.gif (0 byte/sec)", "Load srv/dir/page.htm (2048 byte/sec)"));

  m.Slots.WorkerSlot(1)->ThreadStatus.set(kThreadEnd);
  m.DisplayMonitor();
  EXPECT_THAT(monitor.ThreadLines, ElementsAre("Load srv/dir/page.htm (2048 byte/sec)"));
}

TEST_F(DisplayMonitorTest, ShowsAtMostTheFirst251QueueEntries) {
  for (int i = 0; i < 300; ++i) m.Queue.InsertLink("http://srv/" + std::to_string(i) + ".gif", "p");
  m.DisplayMonitor();
  ASSERT_EQ(monitor.QueueLines.size(), 251u);
  EXPECT_EQ(monitor.QueueLines.back(), "Wait srv/250.gif");
}

TEST_F(DisplayMonitorTest, LeavesTheListsAloneWhileNotShown) {
  m.Queue.InsertLink("http://srv/a.htm", "p");
  monitor.Shown = false;
  monitor.QueueLines = {"old"};
  m.DisplayMonitor();
  EXPECT_THAT(monitor.QueueLines, ElementsAre("old"));
  EXPECT_EQ(monitor.QueueClears, 0);
}

TEST(DisplayMonitorDebugMode, SkipsSlotsThatDoNotExist) {
  VelonixModule m;
  FakeMonitorView monitor;
  m.Monitor = &monitor;
  m.SlotCount = 1;
  m.CreateWorkerSlots();
  m.Slots.ThreadCount = 4;  // raised by the Setting tab's Ok in debug mode
  m.Slots.WorkerSlot(1)->ThreadStatus.set(kThreadExecuting);
  m.Slots.WorkerSlot(1)->ThreadUrl.set("http://srv/a.gif");
  m.Slots.WorkerSlot(1)->ThreadId = 1;
  m.DisplayMonitor();
  EXPECT_THAT(monitor.ThreadLines, ElementsAre("Load srv/a.gif (0 byte/sec)"));
}

}  // namespace
}  // namespace velonix::testing

namespace velonix::testing {
namespace {

class FailingMonitor : public FakeMonitorView {
 public:
  void AddQueueLine(const std::string& line) override {
    if (line == "Wait srv/bad.gif") throw std::runtime_error("list is gone");
    FakeMonitorView::AddQueueLine(line);
  }
  void PostCachedUpdate(const std::string&, const std::string&) override {
    throw std::runtime_error("window is gone");
  }
};

TEST_F(DisplayMonitorTest, AFailingListShowsTheBoxAndKeepsTheLinesSoFar) {
  FailingMonitor failing;
  m.Monitor = &failing;
  m.Queue.InsertLink("http://srv/good.gif", "p");
  m.Queue.InsertLink("http://srv/bad.gif", "p");
  m.Queue.InsertLink("http://srv/late.gif", "p");
  m.DisplayMonitor();
  EXPECT_THAT(failing.QueueLines, ElementsAre("Wait srv/good.gif"));
  EXPECT_THAT(errors.Texts(), ElementsAre("Error 'list is gone' in DisplayMonitor function"));
}

TEST_F(DisplayMonitorTest, AFailingCachedUpdateKeepsTheRegistration) {
  FailingMonitor failing;
  m.Monitor = &failing;
  EXPECT_EQ(m.Register.InsertCache("http://srv/a.gif", true), 0);
  EXPECT_TRUE(m.Register.IsCached("http://srv/a.gif"));
  EXPECT_EQ(m.Register.Total(), 1);
  EXPECT_THAT(errors.Texts(), ElementsAre("Error 'window is gone' in InsertCache function"));
}

}  // namespace
}  // namespace velonix::testing
