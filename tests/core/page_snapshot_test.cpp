#include <gmock/gmock.h>

#include "core_fixture.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using PageSnapshot = CoreTest;

TEST_F(PageSnapshot, RecordsEachPageOnceInWindowThenFrameOrder) {
  auto w1 = browser.AddWindow("http://srv/top.htm?x=1", "Top");
  w1->Doc->Url = "http://srv/top.htm?x=1";
  w1->Doc->AddFrame("http://srv/menu.htm#a");
  w1->Doc->AddFrame("http://other/body.htm");
  browser.AddWindow("http://srv/top.htm", "Top again");    // same page once
  browser.AddWindow("http://srv/top.htm#b", "Top again");  // differs after "#"
  browser.AddWindow("http://srv/second.htm", "Second");

  EXPECT_TRUE(m.TakePageSnapshot(m.PageSnapshot));
  EXPECT_THAT(m.PageSnapshot.entries(), ElementsAre("http://srv/top.htm", "http://srv/menu.htm",
                                                    "http://other/body.htm", "http://srv/second.htm"));
}

TEST_F(PageSnapshot, IgnoresWindowsThatDoNotShowWebPages) {
  auto folder = browser.AddWindow("file:///home/user/", "home", {"http://srv/a.gif"});
  folder->Doc->AddFrame("http://srv/frame.htm");
  browser.AddWindow("HTTP://srv/upper.htm", "Upper case scheme");
  browser.AddWindow("https://srv/secure.htm", "Secure");

  EXPECT_TRUE(m.TakePageSnapshot(m.PageSnapshot));
  EXPECT_THAT(m.PageSnapshot.entries(), ElementsAre("https://srv/secure.htm"));
  EXPECT_EQ(folder->Faults.Calls("Document"), 0);
}

TEST_F(PageSnapshot, ABusyWindowCountsOnlyWhenStartOnPageCompletedIsOff) {
  auto w = browser.AddWindow("http://srv/loading.htm", "Loading");
  w->Doc->AddFrame("http://srv/frame.htm");
  w->IsBusy = true;

  m.Settings.StartOnPageCompleted = true;
  ASSERT_TRUE(m.TakePageSnapshot(m.PageSnapshot));
  EXPECT_THAT(Snapshot(), IsEmpty());

  m.Settings.StartOnPageCompleted = false;
  ASSERT_TRUE(m.TakePageSnapshot(m.PageSnapshot));
  EXPECT_THAT(Snapshot(), ElementsAre("http://srv/loading.htm", "http://srv/frame.htm"));
}

TEST_F(PageSnapshot, AWindowThatFinishesLoadingIsAChangeAtTheNextPass) {
  m.Settings.StartOnPageCompleted = true;
  auto w = browser.AddWindow("http://srv/p.htm", "P", {"http://srv/a.gif"});
  w->IsBusy = true;
  m.TickAccumulators[0] = 0;
  EXPECT_TRUE(m.OnTimerCache());
  EXPECT_EQ(m.TickAccumulators[0], 0);  // nothing open before, nothing now
  EXPECT_THAT(Queue(), IsEmpty());

  w->IsBusy = false;
  EXPECT_TRUE(m.OnTimerCache());
  EXPECT_EQ(m.TickAccumulators[0], 5000);
  EXPECT_THAT(Queue(), ElementsAre("http://srv/a.gif"));
  EXPECT_EQ(m.PrevPageSnapshot, m.PageSnapshot);
}

TEST_F(PageSnapshot, TheSamePagesInAnotherOrderAreAChange) {
  browser.AddWindow("http://srv/a.htm", "A", {"http://srv/1.gif"});
  browser.AddWindow("http://srv/b.htm", "B", {"http://srv/2.gif"});
  m.OnTimerCache();
  ASSERT_THAT(m.PrevPageSnapshot.entries(), ElementsAre("http://srv/a.htm", "http://srv/b.htm"));

  m.TickAccumulators[0] = 0;
  m.OnTimerCache();
  EXPECT_EQ(m.TickAccumulators[0], 0);  // unchanged: nothing done

  browser.MoveWindow(1, 0);
  m.OnTimerCache();
  EXPECT_EQ(m.TickAccumulators[0], 5000);
  EXPECT_THAT(m.PrevPageSnapshot.entries(), ElementsAre("http://srv/b.htm", "http://srv/a.htm"));
}

TEST_F(PageSnapshot, TheEmbeddedBrowserAddsPagesAndLinksButNoMenuEntry) {
  auto embedded = FakeWindow::Create("http://help.srv/help.htm", "Help", {"http://help.srv/news.htm"});
  embedded->Doc->AddFrame("http://help.srv/side.htm", {"http://help.srv/side.gif"});
  m.EmbeddedBrowser = embedded.get();

  EXPECT_TRUE(m.OnTimerCache());
  EXPECT_THAT(Snapshot(), ElementsAre("http://help.srv/help.htm", "http://help.srv/side.htm"));
  EXPECT_THAT(Queue(), ElementsAre("http://help.srv/news.htm", "http://help.srv/side.gif"));
  // It alone does not keep the menu filled.
  EXPECT_EQ(menu.Captions[0], "");
  EXPECT_FALSE(menu.Visible[1]);
  EXPECT_FALSE(m.OpenPages.CheckFileUrl());

  embedded->Url = "about:blank";
  m.OnTimerCache();
  EXPECT_THAT(Snapshot(), IsEmpty());
}

TEST_F(PageSnapshot, AFrameThatCannotBeReadFailsEveryPassWhileItIsOpen) {
  browser.AddWindow("http://srv/a.htm", "A", {"http://srv/a.gif"});
  m.OnTimerCache();
  const StringList accepted = m.PrevPageSnapshot;

  auto w = browser.AddWindow("http://srv/framed.htm", "Framed", {"http://srv/f.gif"});
  auto frame = w->Doc->AddFrame("http://x.srv/inner.htm");
  frame->Faults.FailOn("url");
  for (int pass = 0; pass < 3; ++pass) {
    m.TickAccumulators[0] = 0;
    EXPECT_TRUE(m.OnTimerCache());
    EXPECT_EQ(m.TickAccumulators[0], 0);  // nothing compared
    EXPECT_EQ(m.PrevPageSnapshot, accepted);
  }
  EXPECT_THAT(Queue(), ElementsAre("http://srv/a.gif"));
  EXPECT_THAT(errors.Texts(), IsEmpty());  // browser failures show no box

  frame->Faults.Heal("url");
  m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://srv/a.gif", "http://srv/f.gif"));
}

TEST_F(PageSnapshot, AWindowClosedDuringThePassFailsItQuietly) {
  browser.AddWindow("http://srv/a.htm", "A");
  auto b = browser.AddWindow("http://srv/b.htm", "B");
  // The window goes between Count and Item of the snapshot walk (the menu
  // fill has made the first two Item calls).
  browser.Faults.OnCall = [&](const std::string& call) {
    if (call == "Item" && browser.Faults.Calls("Item") == 4) browser.RemoveWindow(b);
  };
  EXPECT_FALSE(m.TakePageSnapshot(m.PageSnapshot));
  browser.Faults.OnCall = nullptr;
  EXPECT_TRUE(m.TakePageSnapshot(m.PageSnapshot));
  EXPECT_THAT(Snapshot(), ElementsAre("http://srv/a.htm"));
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

TEST_F(PageSnapshot, TheLastPageClosingIsAChangeThatEmptiesTheQueue) {
  auto w = browser.AddWindow("http://srv/a.htm", "A", {"http://srv/1.gif", "http://srv/2.gif"});
  m.OnTimerCache();
  ASSERT_EQ(Queue().size(), 2u);
  browser.RemoveWindow(w);
  m.TickAccumulators[0] = 0;
  m.OnTimerCache();
  EXPECT_EQ(m.TickAccumulators[0], 5000);
  EXPECT_THAT(Queue(), IsEmpty());
  EXPECT_EQ(m.PrevPageSnapshot.size(), 1u);
}

TEST_F(PageSnapshot, AFailedRebuildKeepsItsLinksAndIsRetriedAtTheNextPass) {
  auto w = browser.AddWindow("http://srv/a.htm", "A",
                             {"http://srv/1.gif", "http://srv/2.gif", "http://srv/3.gif"});
  w->Doc->Faults.FailOn("Link", 1);  // the second link cannot be read
  m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://srv/1.gif"));
  EXPECT_EQ(m.PrevPageSnapshot.size(), 1u);
  EXPECT_EQ(m.PrevPageSnapshot[0], "");

  w->Doc->Faults.Heal("Link");
  m.OnTimerCache();
  EXPECT_THAT(Queue(), ElementsAre("http://srv/1.gif", "http://srv/2.gif", "http://srv/3.gif"));
  EXPECT_EQ(m.PrevPageSnapshot, m.PageSnapshot);
}

TEST_F(PageSnapshot, InsertItemUsesTheLowestFreeEntryAndRefusesDuplicates) {
  StringList list;
  EXPECT_EQ(m.InsertItem(list, "a"), 0);
  EXPECT_EQ(m.InsertItem(list, "b"), 1);
  EXPECT_EQ(m.InsertItem(list, "a"), -1);
  list.Set(0, "");
  EXPECT_TRUE(m.ExistItem(list, ""));
  EXPECT_EQ(m.InsertItem(list, ""), -1);  // never stored while an entry is free
  EXPECT_EQ(m.InsertItem(list, "c"), 0);
  EXPECT_TRUE(m.ExistItem(list, "c"));
  EXPECT_FALSE(m.ExistItem(list, "C"));
  EXPECT_FALSE(m.ExistItem(list, ""));
}

}  // namespace
}  // namespace velonix::testing
