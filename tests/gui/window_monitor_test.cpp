/*
 * Exercises the Monitor page in two stages: first by calling MonitorTab directly for its layout,
 * visibility flag, posted cache updates and left-hand lists, then by letting VelonixModule fill
 * the same widgets from its queue, worker slots and register. Lines turns a list widget into plain
 * strings for comparison. Cache updates are posted rather than applied at once, so a test has to
 * turn the event loop with PumpOnce or PumpUntil before it reads the cached list or label. The
 * second fixture extends the first, so that a QApplication exists before its tab is built.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QListWidget>
#include <QTabWidget>
#include <string>
#include <thread>
#include <vector>

#include "core/queue_states.h"
#include "engine/velonix_module.h"
#include "gui/monitor_tab.h"
#include "gui/window_qt_app.h"

namespace velonix {
namespace {

using testing::EnsureQtApp;
using testing::PumpOnce;
using testing::PumpUntil;

// Rows come out top to bottom, so for the cached list front() is the newest entry.
std::vector<std::string> Lines(const QListWidget* list) {
  std::vector<std::string> lines;
  for (int i = 0; i < list->count(); ++i) lines.push_back(list->item(i)->text().toStdString());
  return lines;
}

class MonitorTabTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureQtApp(); }
};

TEST_F(MonitorTabTest, ControlsSitAtTheirDesignPlaces) {
  MonitorTab tab;
  struct Row {
    const char* name;
    QRect place;  // pixels: twips / 15
  };
  const Row rows[] = {
      {"QueueList", QRect(12, 36, 305, 108)},    {"ArrowDown", QRect(150, 140, 32, 32)},
      {"ThreadList", QRect(12, 166, 305, 56)},   {"CachedList", QRect(328, 34, 141, 160)},
      {"CachedLabel", QRect(328, 202, 141, 19)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The lookup goes by object name, not by member, so a child without that name yields null and
    // the ASSERT stops before the dereference.
    auto* widget = tab.findChild<QWidget*>(QString::fromLatin1(row.name));
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), row.place);
  }
  EXPECT_EQ(tab.CachedLabel->text(), "Cached 0 items");
  EXPECT_TRUE(tab.CachedLabel->alignment() & Qt::AlignHCenter);
  EXPECT_EQ(tab.CachedLabel->frameShape(), QFrame::Box);
  EXPECT_EQ(tab.CachedLabel->palette().color(QPalette::Window), QColor(192, 192, 192));
  ASSERT_FALSE(tab.ArrowDown->pixmap().isNull());
  EXPECT_EQ(tab.ArrowDown->pixmap().size(), QSize(32, 32));
  // Counts are never negative, so a zero sum proves that the three lists are empty.
  EXPECT_EQ(tab.QueueList->count() + tab.ThreadList->count() + tab.CachedList->count(), 0);
}

TEST_F(MonitorTabTest, InsideATabControlPlacesCountFromItsCorner) {
  QTabWidget tabs;
  tabs.resize(481, 239);
  // addTab passes ownership of the page to tabs, so it is created with new and not deleted here.
  auto* tab = new MonitorTab;
  tabs.addTab(new QWidget, QStringLiteral("Help"));
  tabs.addTab(new QWidget, QStringLiteral("Setting"));
  tabs.addTab(tab, QStringLiteral("Monitor"));
  tabs.setCurrentIndex(2);
  tabs.show();
  // The page gets its final position only once the tabs are shown. A y above 0 means that it
  // already sits below the tab bar, so the mappings that follow measure the real offset.
  ASSERT_TRUE(PumpUntil([&] { return tab->isVisible() && tab->mapTo(&tabs, QPoint(0, 0)).y() > 0; }));
  PumpOnce();
  // The same numbers as for the free-standing tab, although the page begins lower down: its offset
  // must be taken off the children's places. With a page at y 30, the list has to sit at y 6
  // inside it to land on 36.
  EXPECT_EQ(tab->QueueList->mapTo(&tabs, QPoint(0, 0)), QPoint(12, 36));
  EXPECT_EQ(tab->CachedLabel->mapTo(&tabs, QPoint(0, 0)), QPoint(328, 202));
  EXPECT_EQ(tab->CachedLabel->size(), QSize(141, 19));
}

TEST_F(MonitorTabTest, ShownFollowsTheOwner) {
  MonitorTab tab;
  EXPECT_FALSE(tab.MonitorShown());
  tab.SetShown(true);
  EXPECT_TRUE(tab.MonitorShown());
  tab.SetShown(false);
  EXPECT_FALSE(tab.MonitorShown());
}

TEST_F(MonitorTabTest, WorkerUpdatesArriveInOrderAtTheNextTurnNewestFirstCappedAt250) {
  MonitorTab tab;
  std::thread worker([&] {
    for (int i = 1; i <= 300; ++i) {
      tab.PostCachedUpdate("Cached " + std::to_string(i) + " items", "img/f" + std::to_string(i) + ".gif");
    }
    // A URL without a file part: counted in the label, not listed.
    tab.PostCachedUpdate("Cached 301 items", "");
  });
  // After the join the 301 posts have been made but the event loop has not turned, so the list and
  // label must still show their starting state.
  worker.join();
  // Nothing is applied on the worker's side.
  EXPECT_EQ(tab.CachedList->count(), 0);
  EXPECT_EQ(tab.CachedLabel->text(), "Cached 0 items");

  PumpOnce();
  // The text of the last post is the signal that the earlier ones have been applied, so the list
  // is read only after it.
  ASSERT_TRUE(PumpUntil([&] { return tab.CachedLabel->text() == "Cached 301 items"; }));
  const auto lines = Lines(tab.CachedList);
  // Of the 300 named files the newest 250 stay. Newest first, that runs from f300 down to f51,
  // since 300 - 250 + 1 = 51.
  ASSERT_EQ(lines.size(), 250u);
  EXPECT_EQ(lines.front(), "img/f300.gif");
  EXPECT_EQ(lines[1], "img/f299.gif");
  EXPECT_EQ(lines.back(), "img/f51.gif");
}

TEST_F(MonitorTabTest, LeftListsTakeLinesInTheOrderAdded) {
  MonitorTab tab;
  tab.AddQueueLine("Wait a");
  tab.AddQueueLine("Wait b");
  tab.AddThreadLine("Load c (1 byte/sec)");
  EXPECT_EQ(Lines(tab.QueueList), (std::vector<std::string>{"Wait a", "Wait b"}));
  EXPECT_EQ(Lines(tab.ThreadList), (std::vector<std::string>{"Load c (1 byte/sec)"}));
  // The two left lists are cleared separately: emptying the queue must leave the thread line in
  // place.
  tab.ClearQueueList();
  EXPECT_EQ(tab.QueueList->count(), 0);
  EXPECT_EQ(tab.ThreadList->count(), 1);
  tab.ClearThreadList();
  EXPECT_EQ(tab.ThreadList->count(), 0);
}

// The core's DisplayMonitor and register writing into the real tab.
class MonitorThroughCoreTest : public MonitorTabTest {
 protected:
  // The base SetUp runs first because the tab is a widget and needs the QApplication. tab_ stays
  // the owner; the module is only given its address.
  void SetUp() override {
    MonitorTabTest::SetUp();
    tab_ = std::make_unique<MonitorTab>();
    module_.Monitor = tab_.get();
    module_.CreateWorkerSlots();
  }
  // Links are numbered from 0 and those whose index ends in 9 are handed out: 40 of 400, but none
  // of 5, since index 9 is never reached.
  void QueueLinks(int count) {
    for (int i = 0; i < count; ++i) {
      module_.Queue.InsertLink("http://srv/q/" + std::to_string(i) + ".htm", "http://srv/");
    }
    // Every tenth link is with a worker already.
    testing::HandOutLinks(module_.Queue, [](long i) { return i % 10 == 9; });
  }
  VelonixModule module_;
  std::unique_ptr<MonitorTab> tab_;
};

TEST_F(MonitorThroughCoreTest, ShowsTheWaitingLinksAmongTheFirst251AndTheLoadingWorkers) {
  QueueLinks(400);
  module_.Slots.ThreadCount = 4;
  auto& s1 = *module_.Slots.WorkerSlot(1);
  s1.ThreadStatus.set(kThreadExecuting);
  s1.ThreadUrl.set("http://srv/dir/page.htm");
  s1.ThreadId = 11;
  s1.ThreadByteSec = 2048;
  auto& s2 = *module_.Slots.WorkerSlot(2);  // no thread id yet
  s2.ThreadStatus.set(kThreadExecuting);
  s2.ThreadUrl.set("http://srv/b.htm");
  auto& s3 = *module_.Slots.WorkerSlot(3);  // not measured yet: rate 0
  s3.ThreadStatus.set(kThreadExecuting);
  s3.ThreadUrl.set("http://srv/c.gif");
  s3.ThreadId = 13;
  auto& s4 = *module_.Slots.WorkerSlot(4);  // ended
  s4.ThreadStatus.set(kThreadEnd);
  s4.ThreadUrl.set("http://srv/d.gif");
  s4.ThreadId = 14;

  tab_->SetShown(true);
  module_.DisplayMonitor();
  const auto queue = Lines(tab_->QueueList);
  // Indexes 0..250, less the 25 handed to workers (9, 19, ..., 249).
  ASSERT_EQ(queue.size(), 251u - 25u);
  EXPECT_EQ(queue.front(), "Wait srv/q/0.htm");
  // Link 9 is with a worker, so the tenth line already shows link 10.
  EXPECT_EQ(queue[9], "Wait srv/q/10.htm");
  EXPECT_EQ(queue.back(), "Wait srv/q/250.htm");
  // Only slots 1 and 3 are both executing and have a thread id. A rate of 0 does not hide a
  // worker, but a missing id or an ended status does.
  EXPECT_EQ(Lines(tab_->ThreadList), (std::vector<std::string>{"Load srv/dir/page.htm (2048 byte/sec)",
                                                               "Load srv/c.gif (0 byte/sec)"}));
}

TEST_F(MonitorThroughCoreTest, AHiddenTabIsNotTouched) {
  // Lines set by hand make a redraw detectable: if the hidden tab were touched, they would be
  // gone.
  tab_->AddQueueLine("Wait old");
  tab_->AddThreadLine("Load old (1 byte/sec)");
  QueueLinks(5);
  tab_->SetShown(false);
  module_.DisplayMonitor();
  EXPECT_EQ(Lines(tab_->QueueList), (std::vector<std::string>{"Wait old"}));
  EXPECT_EQ(Lines(tab_->ThreadList), (std::vector<std::string>{"Load old (1 byte/sec)"}));

  // Registrations while hidden count but leave the label and list alone.
  module_.Register.InsertCache("http://srv/hidden.gif", true);
  // Delivers whatever was posted, so that an unwanted update would show in the checks below.
  PumpOnce();
  EXPECT_EQ(tab_->CachedLabel->text(), "Cached 0 items");
  EXPECT_EQ(tab_->CachedList->count(), 0);

  tab_->SetShown(true);
  module_.DisplayMonitor();
  // The redraw replaces the old lines instead of adding to them: 5 rows, not 6, and no thread line
  // because no slot is loading.
  EXPECT_EQ(tab_->QueueList->count(), 5);
  EXPECT_EQ(tab_->ThreadList->count(), 0);
}

TEST_F(MonitorThroughCoreTest, RegistrationsFromWorkersReachTheCachedListAndLabel) {
  tab_->SetShown(true);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([this, w] {
      for (int i = 0; i < 80; ++i) {
        // The register is shared by the four threads, so each insertion holds the module's lock.
        // It is released between insertions, which lets the workers interleave.
        std::lock_guard lock(module_.Critical);
        module_.Register.InsertCache("http://srv/w" + std::to_string(w) + "/" + std::to_string(i) + ".gif",
                                     true);
      }
    });
  }
  // Once the workers have ended, the total stands at 4 * 80 = 320, and the bare server below makes
  // it 321.
  for (auto& t : workers) t.join();
  // A bare server is counted, not listed.
  module_.Register.InsertCache("http://other/", true);
  ASSERT_TRUE(PumpUntil([&] { return tab_->CachedLabel->text() == "Cached 321 items"; }));
  const auto lines = Lines(tab_->CachedList);
  EXPECT_EQ(lines.size(), 250u);
  // rfind with position 0 tests for a prefix. Which links survive the cap depends on thread
  // scheduling, so only the leading w common to the workers' links is checked.
  for (const auto& line : lines) EXPECT_EQ(line.rfind("w", 0), 0u) << line;
}

}  // namespace
}  // namespace velonix
