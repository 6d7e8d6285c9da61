#include <gmock/gmock.h>

#include <stdexcept>

#include "core_fixture.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using UrlMenuTest = CoreTest;

TEST_F(UrlMenuTest, WithoutWebWindowsOnlyAnEmptyFirstEntryShows) {
  browser.AddWindow("file:///home/", "Home");
  ASSERT_TRUE(m.TakePageSnapshot(m.PageSnapshot));
  EXPECT_EQ(menu.Captions[0], "");
  EXPECT_TRUE(menu.Visible[0]);
  for (int i = 1; i < 10; ++i) {
    EXPECT_EQ(menu.Captions[static_cast<std::size_t>(i)], "") << "entry " << i;
    EXPECT_FALSE(menu.Visible[static_cast<std::size_t>(i)]) << "entry " << i;
  }
  EXPECT_FALSE(m.OpenPages.CheckFileUrl());
  EXPECT_TRUE(m.OpenPages.DisplayFileUrl());
  EXPECT_EQ(menu.PopUps, 0);
}

TEST_F(UrlMenuTest, ListsTheWebWindowsByTitleInCollectionOrder) {
  browser.AddWindow("http://srv/a.htm", "Alpha");
  browser.AddWindow("file:///tmp/", "Folder");
  browser.AddWindow("http://srv/b.htm", "  Beta  ");
  browser.AddWindow("https://srv/c.htm", "Gamma");
  ASSERT_TRUE(m.TakePageSnapshot(m.PageSnapshot));
  EXPECT_THAT(menu.Captions, ElementsAre("Alpha", "Beta", "Gamma", "", "", "", "", "", "", ""));
  EXPECT_THAT(menu.Visible, ElementsAre(true, true, true, false, false, false, false, false, false, false));
  EXPECT_TRUE(m.OpenPages.CheckFileUrl());
  EXPECT_TRUE(m.OpenPages.DisplayFileUrl());
  EXPECT_EQ(menu.PopUps, 1);
}

TEST_F(UrlMenuTest, ALongTitleIsCutToSixtyCharactersBeforeItsSpacesGo) {
  const std::string title = "  " + std::string(57, 'x') + "  tail";  // char 60 is a space
  browser.AddWindow("http://srv/a.htm", title);
  ASSERT_TRUE(m.TakePageSnapshot(m.PageSnapshot));
  EXPECT_EQ(menu.Captions[0], std::string(57, 'x'));
}

TEST_F(UrlMenuTest, MoreThanTenWindowsListTheFirstTenAndThePassGoesOn) {
  for (int i = 0; i < 12; ++i) {
    browser.AddWindow("http://srv/p" + std::to_string(i) + ".htm", "Page " + std::to_string(i),
                      {"http://srv/l" + std::to_string(i) + ".gif"});
  }
  EXPECT_TRUE(m.OnTimerCache());
  EXPECT_EQ(menu.Captions[0], "Page 0");
  EXPECT_EQ(menu.Captions[9], "Page 9");
  EXPECT_EQ(Snapshot().size(), 12u);
  EXPECT_EQ(Queue().size(), 12u);
}

TEST_F(UrlMenuTest, AWindowThatCannotBeReadFailsTheFillAndThePass) {
  browser.AddWindow("http://srv/a.htm", "A");
  auto b = browser.AddWindow("http://srv/b.htm", "B");
  b->Faults.FailOn("LocationName");
  EXPECT_FALSE(m.TakePageSnapshot(m.PageSnapshot));
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

TEST_F(UrlMenuTest, AClickIsActedOnAtTheNextTickAndBringsTheWindowForward) {
  browser.AddWindow("http://srv/a.htm", "Same title");
  browser.AddWindow("http://srv/b.htm", "Same title");
  auto c = browser.AddWindow("http://srv/c.htm", "Third");
  m.Settings.MsecRefreshSlide = 3000;
  ASSERT_TRUE(m.TakePageSnapshot(m.PageSnapshot));

  m.OpenPages.FileUrlIndex_Click(2);
  EXPECT_EQ(m.OpenPages.PendingUrlIndex, 2);
  EXPECT_THAT(browser.SetWindowPositionLog, IsEmpty());
  m.IETimer_Timer();
  EXPECT_THAT(browser.SetWindowPositionLog, ElementsAre(c->Hwnd));
  EXPECT_EQ(m.OpenPages.PendingUrlIndex, -1);

  // Either entry of two equal titles brings the first such window forward.
  m.OpenPages.FileUrlIndex_Click(1);
  m.IETimer_Timer();
  EXPECT_THAT(browser.SetWindowPositionLog, ElementsAre(c->Hwnd, "hwnd-1"));
}

TEST_F(UrlMenuTest, AnEntryMatchesTheWindowAddressToo) {
  browser.AddWindow("http://srv/a.htm", "A");
  menu.Captions[0] = "http://srv/a.htm";
  EXPECT_TRUE(m.OpenPages.ActivateUrlWindow(0));
  EXPECT_THAT(browser.SetWindowPositionLog, ElementsAre("hwnd-1"));
}

TEST_F(UrlMenuTest, AChosenWindowClosedBeforeTheTickDoesNothing) {
  auto a = browser.AddWindow("http://srv/a.htm", "A");
  ASSERT_TRUE(m.TakePageSnapshot(m.PageSnapshot));
  m.OpenPages.FileUrlIndex_Click(0);
  browser.RemoveWindow(a);
  m.IETimer_Timer();
  EXPECT_THAT(browser.SetWindowPositionLog, IsEmpty());
  EXPECT_EQ(m.OpenPages.PendingUrlIndex, -1);
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

TEST_F(UrlMenuTest, AWindowClosingDuringTheSwitchFailsItQuietly) {
  browser.AddWindow("http://srv/a.htm", "A");
  auto b = browser.AddWindow("http://srv/b.htm", "B");
  menu.Captions[0] = "B";
  b->Faults.FailOn("LocationURL");
  EXPECT_FALSE(m.OpenPages.ActivateUrlWindow(0));
  EXPECT_THAT(errors.Texts(), IsEmpty());
}

TEST_F(UrlMenuTest, AFailingSetWindowPositionShowsItsBox) {
  browser.AddWindow("http://srv/a.htm", "A");
  menu.Captions[0] = "A";
  browser.Faults.FailOn("SetWindowPosition");
  EXPECT_TRUE(m.OpenPages.ActivateUrlWindow(0));
  ASSERT_EQ(errors.Texts().size(), 1u);
  EXPECT_NE(errors.Texts()[0].find("' in set window position function"), std::string::npos);
}

TEST_F(UrlMenuTest, ClearEmptiesTheCaptionsAndHidesAllButTheFirst) {
  m.OpenPages.ClearUrlMenu();
  EXPECT_THAT(menu.Captions, ElementsAre("", "", "", "", "", "", "", "", "", ""));
  EXPECT_THAT(menu.Visible, ElementsAre(true, false, false, false, false, false, false, false, false, false));
}

}  // namespace
}  // namespace velonix::testing

namespace velonix::testing {
namespace {

class BrokenMenu : public FakeUrlMenu {
 public:
  [[nodiscard]] std::string Caption(int) const override { throw std::runtime_error("menu is gone"); }
};

TEST_F(UrlMenuTest, MenuFailuresShowTheirBoxesAndDefaults) {
  BrokenMenu broken;
  m.Menu = &broken;
  EXPECT_FALSE(m.OpenPages.CheckFileUrl());
  EXPECT_TRUE(m.OpenPages.DisplayFileUrl());
  EXPECT_THAT(errors.Texts(), ElementsAre("Error 'menu is gone' in CheckFileUrl function",
                                          "Error 'menu is gone' in DisplayFileUrl function"));
}

class PopUpFails : public FakeUrlMenu {
 public:
  void PopUpAtMouse() override { throw std::runtime_error("no pop-up"); }
};

TEST_F(UrlMenuTest, AFailingPopUpShowsTheDisplayFileUrlBox) {
  PopUpFails menu_that_fails;
  m.Menu = &menu_that_fails;
  menu_that_fails.Captions[0] = "A";
  EXPECT_TRUE(m.OpenPages.DisplayFileUrl());
  EXPECT_THAT(errors.Texts(), ElementsAre("Error 'no pop-up' in DisplayFileUrl function"));
}

}  // namespace
}  // namespace velonix::testing
