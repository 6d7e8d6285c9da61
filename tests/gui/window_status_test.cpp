// The status lines under the tabs, the tray's tooltip line, the Monitor
// redrawn as it comes into sight, and the desktop notifications shown once.
#include <gtest/gtest.h>

#include <QListWidget>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <chrono>
#include <string>

#include "gui/app_test_support.h"
#include "gui/monitor_tab.h"
#include "gui/status_panel.h"
#include "gui/velonix_tray.h"
#include "platform/fake/fake_views.h"

namespace velonix::testing {
namespace {

using namespace std::chrono_literals;

// Starts a whole form on fake figures. The fixture owns the figures and the form gets their
// address, so a test can change them while the form runs and watch the status follow.
class StatusTest : public FormTest {
 protected:
  // The sizes are exact multiples of 1024, which makes the expected texts easy to derive: 4096
  // bytes read as 4.0 KB, 2048 as 2.0 KB and the limit as 1.0 GB.
  FormOptions WithFigures() {
    FormOptions options = Options();
    figures_.Set.browser_answers = true;
    figures_.Set.browser_name = "Chromium";
    figures_.Set.browser_address = "127.0.0.1:9222";
    figures_.Set.served_pages = 4;
    figures_.Set.served_bytes = 4096;
    figures_.Set.store_bytes = 2048;
    figures_.Set.store_limit = 1024ull * 1024 * 1024;
    options.figures = &figures_;
    return options;
  }
  // Start-up goes in order: load, show, then one turn of the event loop so that posted work is
  // done before the test reads anything. The check is an EXPECT because ASSERT returns without a
  // value, which a function returning a reference cannot do.
  VelonixForm& Started(FormOptions options) {
    VelonixForm& form = MakeForm(std::move(options));
    EXPECT_TRUE(form.Form_Load());
    form.ShowAfterStartUp();
    PumpOnce();
    return form;
  }

  FakeLayerFigures figures_;
};

TEST_F(StatusTest, TheLinesSitBelowTheTabsWhoseAreaKeepsItsDesignSize) {
  VelonixForm& form = Started(WithFigures());
  form.DisplayVelonix();
  PumpOnce();
  StatusPanel* panel = form.Status();
  ASSERT_NE(panel, nullptr);
  // 7215 / 15 = 481 and 3600 / 15 = 240: the client size in twips covers the tab area alone,
  // without the status panel added beneath it.
  EXPECT_EQ(form.ClientWidthTwips(), 7215);
  EXPECT_EQ(form.ClientHeightTwips(), 3600);
  EXPECT_EQ(form.IESSTab->geometry(), QRect(0, 0, 481, 240));
  EXPECT_EQ(panel->geometry(), QRect(0, 240, 481, panel->PanelHeight()));
  EXPECT_GE(form.centralWidget()->height(), 240 + panel->PanelHeight());
  for (int i = 0; i < StatusPanel::kLines; ++i)
    EXPECT_NE(form.findChild<QWidget*>(QStringLiteral("StatusLine%1").arg(i)), nullptr) << i;
}

TEST_F(StatusTest, TheLinesAndTheTrayTipSayTheFiguresFromStartUpAndOnlyChangesRepaint) {
  VelonixForm& form = Started(WithFigures());
  StatusPanel* panel = form.Status();
  // Filled at start-up, before the first second of ticks.
  EXPECT_EQ(panel->Line(0), "Watching Chromium at 127.0.0.1:9222");
  EXPECT_EQ(panel->Line(1), "0 pages open, 0 links waiting");
  EXPECT_EQ(panel->Line(2), "Served from the store: 4 answers, 4.0 KB saved; store 2.0 KB of 1.0 GB");
  EXPECT_EQ(panel->Line(3), "Dropped: 0 too big, 0 wrong type, 0 private, 0 failed");
  const QString tip =
      "Chromium, 0 pages, 0 waiting, 4 from the store (4.0 KB saved), store 2.0 KB/1.0 GB, 0 dropped";
  EXPECT_EQ(form.Tray()->TrayIcon()->toolTip(), "Velonix - " + tip);
  // The record's tip stays the caption.
  EXPECT_STREQ(form.Tray()->IconData().szTip.data(), "Velonix");

  // Serves twice: a refresh with unchanged figures must leave this count alone, and the wait
  // further down looks for it to rise.
  const int repaints = panel->Repaints();
  form.module().RefreshStatus();
  EXPECT_EQ(panel->Repaints(), repaints);

  // The address is left as it was, which is why the first line can still say where no browser
  // answers.
  figures_.Set.browser_answers = false;
  figures_.Set.browser_name.clear();
  form.module().Queue.InsertLink("http://srv/a.htm", "http://srv/");
  // Nothing calls RefreshStatus here. The running form has to notice the new figures and the added
  // link by itself within 5 seconds.
  ASSERT_TRUE(PumpUntil([&] { return panel->Repaints() > repaints; }, 5s));
  EXPECT_EQ(panel->Line(0), "No browser at 127.0.0.1:9222; try velonix --launch-browser");
  // A count of one takes the singular: link, not links.
  EXPECT_EQ(panel->Line(1), "0 pages open, 1 link waiting");
  EXPECT_EQ(form.Tray()->TrayIcon()->toolTip(),
            "Velonix - no browser, 0 pages, 1 waiting, 4 from the store (4.0 KB saved), store 2.0 KB/1.0 GB, "
            "0 dropped");
  // Freeze changes the caption; the line stays behind it.
  form.FileFreeze->trigger();
  EXPECT_TRUE(form.Tray()->TrayIcon()->toolTip().startsWith("Velonix (Freeze..) - no browser, "));
  form.FileFreeze->trigger();
}

TEST_F(StatusTest, TheMonitorIsCurrentTheMomentItIsShown) {
  VelonixForm& form = Started(WithFigures());
  form.IETimer->stop();  // only the showing may draw
  form.module().Queue.InsertLink("http://srv/a.htm", "http://srv/");
  form.FileMonitor_Click();
  PumpOnce();
  // ASSERT, because item(0) of an empty list is null and the next line dereferences it.
  ASSERT_EQ(form.Monitor()->QueueList->count(), 1);
  EXPECT_EQ(form.Monitor()->QueueList->item(0)->text(), "Wait srv/a.htm");

  // Away, a change, and back: no old lines.
  form.IESSTab->setCurrentIndex(1);
  form.module().Queue.InsertLink("http://srv/b.htm", "http://srv/");
  // With the timer stopped, choosing the tab is the only thing that can redraw, so a count of 1
  // would mean that the old lines were left standing.
  form.IESSTab->setCurrentIndex(2);
  PumpOnce();
  ASSERT_EQ(form.Monitor()->QueueList->count(), 2);
  EXPECT_EQ(form.Monitor()->QueueList->item(1)->text(), "Wait srv/b.htm");

  // The same rule for a window put away as a whole: opening the Monitor again must pick up the
  // third link.
  form.FileIconize_Click();
  PumpOnce();
  form.module().Queue.InsertLink("http://srv/c.htm", "http://srv/");
  form.FileMonitor_Click();
  PumpOnce();
  EXPECT_EQ(form.Monitor()->QueueList->count(), 3);
}

TEST_F(StatusTest, ASilentBrowserGetsOneNoticeAfterTheWaitAndNoMore) {
  const struct {
    const char* name;
    bool answers;
    int notices;
  } rows[] = {{"no browser answers", false, 1}, {"a browser answers", true, 0}};
  for (const auto& row : rows) {
    FormOptions options = WithFigures();
    // Each row's form gets a lock folder of its own, run-s or run-a, so the two starts share no
    // lock.
    options.lock_folder = Path(QString("run-") + (row.answers ? "a" : "s"));
    options.browser_connected = [answers = row.answers] { return answers; };
    options.browser_notice_after_ms = 100;
    // With 20 ms between checks, the 600 ms pump below leaves room for some 25 checks after the
    // 100 ms wait, enough to reveal a repeated notice.
    options.browser_watch_interval_ms = 20;
    VelonixForm& form = Started(std::move(options));
    // Many checks after the wait: still one notice at most.
    PumpUntil([] { return false; }, 600ms);
    // The pump's condition is never true, so it runs its full limit and its result is ignored;
    // only the number of notices matters.
    EXPECT_EQ(form.Tray()->NoticesShown(), row.notices) << row.name;
    if (row.notices) {
      EXPECT_TRUE(form.Tray()->LastNotice().contains("127.0.0.1:9222")) << row.name;
    }
    // Closes this form before the next row starts another, so the rows do not run side by side.
    form.CloseProgram(0);
  }
}

TEST_F(StatusTest, TheProxyNoticeComesOnce) {
  VelonixForm& form = Started(WithFigures());
  form.ProxyCannotListen("The proxy cannot listen on 127.0.0.1:8137: another program uses that port.");
  form.ProxyCannotListen("The proxy cannot listen on 127.0.0.1:8137: another program uses that port.");
  // Both calls carry the same text; the repeat must not add a second notification.
  EXPECT_EQ(form.Tray()->NoticesShown(), 1);
  EXPECT_TRUE(form.Tray()->LastNotice().startsWith("The proxy cannot listen on 127.0.0.1:8137"));
}

}  // namespace
}  // namespace velonix::testing
