// A page too big or too slow to read does not hold up the other windows: a
// huge page gives its first links in document order, a window that cannot be
// read is left out of the pass with one log line, and the other windows'
// links are still queued.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "core_fixture.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class HugePage : public CoreTest {
 protected:
  HugePage() {
    m.LogLine = [this](const std::string& line) { log.push_back(line); };
  }

  static std::vector<std::string> Links(const std::string& prefix, int n) {
    std::vector<std::string> links;
    links.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) links.push_back(prefix + std::to_string(i) + ".gif");
    return links;
  }

  std::vector<std::string> log;
};

TEST_F(HugePage, AHundredThousandLinksGiveTheFirstInDocumentOrderAndTheNextPageIsQueued) {
  browser.AddWindow("http://huge.srv/links.htm", "Huge", Links("http://huge.srv/", 100000));
  browser.AddWindow("http://srv/normal.htm", "Normal", {"http://srv/a.gif", "http://srv/b.gif"});
  m.OnTimerCache();

  const auto queue = Queue();
  ASSERT_THAT(queue, SizeIs(VelonixModule::kMaxDocumentLinks + 2));
  for (long i = 0; i < VelonixModule::kMaxDocumentLinks; ++i)
    ASSERT_EQ(queue[static_cast<std::size_t>(i)], "http://huge.srv/" + std::to_string(i) + ".gif");
  EXPECT_EQ(queue[queue.size() - 2], "http://srv/a.gif");
  EXPECT_EQ(queue[queue.size() - 1], "http://srv/b.gif");
  EXPECT_EQ(m.PrevPageSnapshot, m.PageSnapshot);
  EXPECT_THAT(log, IsEmpty());
}

TEST_F(HugePage, AWindowWhoseDocumentCannotBeReadIsLeftOutAndTheNextIsQueued) {
  // As the browser layer answers for a document whose read timed out.
  auto huge = browser.AddWindow("http://huge.srv/links.htm?id=7", "Huge", Links("http://huge.srv/", 100000));
  huge->Faults.FailOn("Document");
  browser.AddWindow("http://srv/normal.htm", "Normal", {"http://srv/a.gif", "http://srv/b.gif"});

  for (int pass = 0; pass < 3; ++pass) m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://srv/a.gif", "http://srv/b.gif"));
  EXPECT_THAT(Snapshot(), ElementsAre("http://srv/normal.htm"));
  EXPECT_EQ(m.PrevPageSnapshot, m.PageSnapshot);
  ASSERT_THAT(log, SizeIs(1));  // once, not at every pass
  EXPECT_THAT(log[0], HasSubstr("http://huge.srv/links.htm"));
  EXPECT_THAT(log[0], ::testing::Not(HasSubstr("id=7")));
  EXPECT_THAT(errors.Texts(), IsEmpty());  // browser failures show no box

  // Once it can be read, it is a change, and its links follow.
  huge->Faults.Heal("Document");
  m.OnTimerCache();
  EXPECT_THAT(Snapshot(), ElementsAre("http://huge.srv/links.htm", "http://srv/normal.htm"));
  EXPECT_THAT(Queue(), SizeIs(VelonixModule::kMaxDocumentLinks + 2));
  EXPECT_EQ(Queue()[2], "http://huge.srv/0.gif");

  // Unreadable again: said again.
  huge->Faults.FailOn("Document");
  m.OnTimerCache();
  EXPECT_THAT(log, SizeIs(2));
}

TEST_F(HugePage, AWindowThatFailsOnlyInTheRebuildIsPassedOverAndThePassRetried) {
  auto first = browser.AddWindow("http://srv/first.htm", "First", {"http://srv/1.gif"});
  first->Faults.FailOn("Document", 1);  // read by the snapshot, not by the rebuild
  browser.AddWindow("http://srv/second.htm", "Second", {"http://srv/2.gif"});

  m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://srv/2.gif"));
  EXPECT_NE(m.PrevPageSnapshot, m.PageSnapshot);  // not accepted: retried
  EXPECT_THAT(log, SizeIs(1));

  first->Faults.Heal("Document");
  m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://srv/2.gif", "http://srv/1.gif"));
  EXPECT_EQ(m.PrevPageSnapshot, m.PageSnapshot);
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

TEST_F(HugePage, AnUnreadableWindowStillCountsForTheUrlMenu) {
  auto w = browser.AddWindow("http://srv/a.htm", "A", {"http://srv/a.gif"});
  w->Faults.FailOn("Document");
  ASSERT_TRUE(m.TakePageSnapshot(m.PageSnapshot));
  EXPECT_THAT(Snapshot(), IsEmpty());
  EXPECT_EQ(menu.Captions[0], "A");
}

}  // namespace
}  // namespace velonix::testing
