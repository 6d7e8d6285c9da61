/*
 * Pins down the in-memory browser that tests drive. Faults are set by call name and make that call
 * throw PlatformError until healed; the windows and each document carry their own fault sets.
 * Removing a window also cuts off its document and frames, even through pointers a test still
 * holds.
 */
#include "platform/fake/fake_browser.h"

#include <gtest/gtest.h>

namespace velonix {
namespace {

TEST(FakeBrowser, AFaultFiresAfterTheGivenNumberOfCallsUntilHealed) {
  FakeBrowserWindows browser;
  auto w = browser.AddWindow("http://srv/a.htm", "A", {"http://srv/1.gif", "http://srv/2.gif"});
  // The 1 lets one call through: Link(0) succeeds, then the next two throw whatever their index.
  w->Doc->Faults.FailOn("Link", 1);
  EXPECT_EQ(w->Doc->Link(0), "http://srv/1.gif");
  EXPECT_THROW(w->Doc->Link(1), PlatformError);
  EXPECT_THROW(w->Doc->Link(0), PlatformError);
  w->Doc->Faults.Heal("Link");
  EXPECT_EQ(w->Doc->Link(1), "http://srv/2.gif");
  // Counts the two calls that threw as well; healing does not reset it.
  EXPECT_EQ(w->Doc->Faults.Calls("Link"), 4);
}

TEST(FakeBrowser, ARemovedWindowAndItsDocumentsThrowFromThenOn) {
  FakeBrowserWindows browser;
  auto a = browser.AddWindow("http://srv/a.htm", "A");
  auto b = browser.AddWindow("http://srv/b.htm", "B");
  auto frame = b->Doc->AddFrame("http://srv/f.htm");
  EXPECT_EQ(b->Hwnd, "hwnd-2");
  browser.RemoveWindow(b);
  EXPECT_EQ(browser.Count(), 1);
  EXPECT_EQ(browser.Item(0)->LocationName(), "A");
  EXPECT_THROW(browser.Item(1), PlatformError);
  EXPECT_THROW(b->LocationURL(), PlatformError);
  EXPECT_THROW(frame->url(), PlatformError);
}

TEST(FakeBrowser, WindowsCanBeReorderedAndBroughtForward) {
  FakeBrowserWindows browser;
  browser.AddWindow("http://srv/a.htm", "A");
  browser.AddWindow("http://srv/b.htm", "B");
  browser.AddWindow("http://srv/c.htm", "C");
  browser.MoveWindow(2, 0);
  EXPECT_EQ(browser.Item(0)->LocationName(), "C");
  EXPECT_EQ(browser.Item(1)->LocationName(), "A");
  browser.SetWindowPosition("hwnd-3");
  ASSERT_EQ(browser.SetWindowPositionLog.size(), 1u);
  EXPECT_EQ(browser.SetWindowPositionLog[0], "hwnd-3");
  browser.Faults.FailOn("SetWindowPosition");
  EXPECT_THROW(browser.SetWindowPosition("hwnd-1"), PlatformError);
  // The call that threw leaves no entry in the log.
  EXPECT_EQ(browser.SetWindowPositionLog.size(), 1u);
}

}  // namespace
}  // namespace velonix
