// The main window's menus, Freeze, Iconize, minimise-to-tray and the About
// window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <cstdlib>

#include "gui/about_window.h"
#include "gui/app_test_support.h"
#include "gui/help_browser.h"
#include "gui/help_tab.h"
#include "gui/monitor_tab.h"
#include "gui/setting_tab.h"
#include "gui/url_menu_qt.h"
#include "gui/velonix_tray.h"

namespace velonix::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Drives the real main window through its menus, tab control, tray icon and About window, and
// checks what the user would then see. The tests start from a form built on the fixture's fakes:
// some use it as constructed, most after start-up has put it out of sight. A menu action or tray
// click is then fired, and the event loop is pumped where the effect arrives through window events
// or the 250 ms timer. Sizes are compared in twips at 15 to the pixel, so the 7215 x 3600 client
// area is 481 x 240 pixels. Window states read 0 for normal, 1 for minimised and 2 for maximised.
QStringList Captions(const QList<QAction*>& actions) {
  QStringList captions;
  // Actions are listed whether visible or not, so an entry that is hidden at the moment, such as
  // Iconize, still has its place in the expected menu. A separator is written as "-" to keep its
  // position checkable.
  for (const QAction* action : actions) captions << (action->isSeparator() ? "-" : action->text());
  return captions;
}

// The window is out of sight: hidden into the tray, or (without one) minimised.
bool InTheTray(const VelonixForm& form) { return form.isHidden() || form.isMinimized(); }

// The form is only constructed here, Form_Load is not called. What is checked must therefore be
// set up by the constructor, and the timer has its interval but does not run yet.
TEST_F(FormTest, HasTheDesignedMenusTabsAndLooks) {
  VelonixForm& form = MakeForm(Options());
  EXPECT_EQ(form.windowTitle(), "Velonix");
  EXPECT_EQ(form.palette().color(QPalette::Window), QColor(192, 192, 192));
  EXPECT_FALSE(form.windowIcon().isNull());
  EXPECT_EQ(form.ClientWidthTwips(), 7215);
  EXPECT_EQ(form.ClientHeightTwips(), 3600);
  EXPECT_EQ(form.WidthTwips(), 7335);
  EXPECT_EQ(form.HeightTwips(), 4290);

  ASSERT_EQ(form.IESSTab->count(), 3);
  EXPECT_EQ(form.IESSTab->tabText(0), "Help");
  EXPECT_EQ(form.IESSTab->tabText(1), "Setting");
  EXPECT_EQ(form.IESSTab->tabText(2), "Monitor");
  // One pixel less than the 240 of the client height. Once the layout has followed a resize the
  // height is the full 240, as the maximise test below checks.
  EXPECT_EQ(form.IESSTab->geometry(), QRect(0, 0, 481, 239));

  EXPECT_EQ(Captions(form.menuBar()->actions()), QStringList({"&File", "&About", "&Url"}));
  EXPECT_FALSE(form.FileUrl->isVisible());
  EXPECT_EQ(Captions(form.FileMenu->actions()),
            QStringList({"&Help", "&News", "&Setting", "&Monitor", "-", "&Freeze", "Start with the &desktop",
                         QString::fromUtf8("Empty the &store…"), "&Iconize", "-", "&Exit"}));
  EXPECT_TRUE(form.FileFreeze->isCheckable());
  EXPECT_EQ(form.FileSeparatorRun->objectName(), "FileSeparatorRun");
  EXPECT_EQ(form.IETimer->interval(), 250);
  EXPECT_FALSE(form.IETimer->isActive());
}

TEST_F(FormTest, EveryControlOfTheTabsIsInsideTheTabControlAtTheDesignSize) {
  VelonixForm& form = StartedForm();
  form.DisplayVelonix();
  PumpOnce();
  // rect() starts at 0,0, the same origin mapTo gives below, so the two can be compared directly.
  const QRect tab_control = form.IESSTab->rect();
  for (int tab = 0; tab < 3; ++tab) {
    form.IESSTab->setCurrentIndex(tab);
    PumpOnce();
    QWidget* page = form.IESSTab->widget(tab);
    // The design places count from the tab control's corner, tab strip included.
    EXPECT_EQ(page->mapTo(form.IESSTab, QPoint(0, 0)), QPoint(0, 0)) << tab;
    // Direct children alone are measured, since deeper widgets are placed relative to their own
    // parent. Controls hidden on purpose are passed over.
    for (QWidget* control : page->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (control->isHidden()) continue;
      const QRect place(control->mapTo(form.IESSTab, QPoint(0, 0)), control->size());
      EXPECT_TRUE(tab_control.contains(place)) << tab << " " << control->objectName().toStdString();
    }
  }
  // Ok is where the user can press it.
  form.IESSTab->setCurrentIndex(1);
  PumpOnce();
  QPushButton* ok = form.Setting()->CommandOk();
  EXPECT_TRUE(tab_control.contains(QRect(ok->mapTo(form.IESSTab, QPoint(0, 0)), ok->size())));
  // A hit test five pixels inside the button: childAt returns the topmost visible widget there, so
  // this fails if another control covers Ok even though its place is right.
  EXPECT_EQ(form.IESSTab->childAt(ok->mapTo(form.IESSTab, QPoint(5, 5))), ok);
}

TEST_F(FormTest, FreezeChangesTheTrayCaptionAndIconAndBack) {
  VelonixForm& form = StartedForm();
  ASSERT_FALSE(form.FileFreeze->isChecked());

  // The handler is called directly, not through the action, so the check mark does not toggle by
  // itself: the handler has to set it, together with the Frozen flag and the tray's caption and
  // picture.
  form.FileFreeze_Click();
  EXPECT_TRUE(form.FileFreeze->isChecked());
  EXPECT_TRUE(form.module().Frozen.load());
  EXPECT_EQ(form.Tray()->Tag(), "Velonix (Freeze..)");
  EXPECT_FALSE(form.Tray()->ShowsNormalPicture());

  form.FileFreeze_Click();
  EXPECT_FALSE(form.FileFreeze->isChecked());
  EXPECT_FALSE(form.module().Frozen.load());
  EXPECT_EQ(form.Tray()->Tag(), "Velonix");
  EXPECT_TRUE(form.Tray()->ShowsNormalPicture());
  // Ticks go on while frozen.
  EXPECT_TRUE(form.IETimer->isActive());
}

TEST_F(FormTest, IconizeIsOfferedOnlyWhileTheWindowIsShown) {
  VelonixForm& form = StartedForm();
  EXPECT_TRUE(InTheTray(form));
  // For an action isVisible() tells whether the menu would offer it, so the File menu need not be
  // open for this check.
  EXPECT_FALSE(form.FileIconize->isVisible());
  EXPECT_FALSE(form.FileSeparatorRun->isVisible());

  form.DisplayVelonix();
  PumpOnce();
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.isMinimized());
  EXPECT_TRUE(form.FileIconize->isVisible());
  EXPECT_TRUE(form.FileSeparatorRun->isVisible());

  form.FileIconize->trigger();
  PumpOnce();
  EXPECT_TRUE(InTheTray(form));
  EXPECT_FALSE(form.FileIconize->isVisible());
  EXPECT_FALSE(form.FileSeparatorRun->isVisible());
  // Qt counts a minimised window as visible, which is why InTheTray asks for isMinimized() as well
  // as isHidden().
  if (!VelonixTray::available()) {
    // Without a notification area it stays on the taskbar, minimised.
    EXPECT_TRUE(form.isVisible());
  }
}

// Follows SizeChanged through a full cycle: a new width sets it, and minimising with it set puts
// the design size back and clears it. The restore must also leave ResizeInProgress false.
TEST_F(FormTest, MaximiseThenMinimiseRestoresTheDesignSize) {
  VelonixForm& form = StartedForm();
  form.DisplayVelonix();
  PumpOnce();
  form.showMaximized();
  // The window system may apply the new state later, so the test waits for the outer width to
  // leave its design value before it reads the layout.
  ASSERT_TRUE(PumpUntil([&] { return form.WidthTwips() != 7335; }));
  EXPECT_EQ(form.LastWindowState, 2);
  EXPECT_TRUE(form.SizeChanged);
  // The layout follows the window.
  // (to the nearest pixel)
  EXPECT_NEAR(form.IESSTab->width() * 15, form.WidthTwips() - 120, 7);
  // The frame takes 690 twips of the outer height: at the design size 4290 - 690 = 3600, or 240
  // pixels. A tolerance of 7 twips is just under half a pixel.
  EXPECT_NEAR(form.IESSTab->height() * 15, form.HeightTwips() - 690, 7);
  EXPECT_NEAR(form.Help()->IEWebBrowser->width() * 15, form.WidthTwips() - 250, 7);
  EXPECT_NEAR(form.Help()->IEWebBrowser->height() * 15, form.HeightTwips() - 1175, 7);

  form.showMinimized();
  // The condition is never true, so this runs the event loop for the whole 200 ms and lets late
  // resize events arrive before the state is read.
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_TRUE(InTheTray(form));
  EXPECT_FALSE(form.SizeChanged);
  EXPECT_FALSE(form.ResizeInProgress);
  EXPECT_EQ(form.ClientWidthTwips(), 7215);
  EXPECT_EQ(form.ClientHeightTwips(), 3600);

  // It comes back at its design size, in the normal state.
  form.DisplayVelonix();
  PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(form.WindowStateValue(), 0);
  EXPECT_EQ(form.ClientWidthTwips(), 7215);
  EXPECT_EQ(form.ClientHeightTwips(), 3600);
  // The tab control fills the client area.
  EXPECT_EQ(form.IESSTab->width(), 481);
  EXPECT_EQ(form.IESSTab->height(), 240);
}

TEST_F(FormTest, AChangeOfHeightAloneIsNoResize) {
  VelonixForm& form = StartedForm();
  form.DisplayVelonix();
  PumpOnce();
  const int width = form.width();
  // 60 pixels are 900 twips, so the client height becomes 4500 and the tab control 300 pixels
  // high. The width is passed unchanged because it alone decides whether SizeChanged is set.
  form.resize(width, form.height() + 60);
  PumpOnce();
  EXPECT_FALSE(form.SizeChanged);
  EXPECT_EQ(form.ClientHeightTwips(), 3600 + 900);
  EXPECT_EQ(form.IESSTab->height(), 300);

  form.FileIconize_Click();
  PumpOnce();
  EXPECT_TRUE(InTheTray(form));
  EXPECT_EQ(form.ClientHeightTwips(), 4500);  // kept: not put back

  // A resize that arrives while minimised must leave the window minimised. Repeated after the
  // window is shown, the same 600 pixels make 9000 twips against the designed 7215, and that
  // counts as a resize.
  form.resize(600, 240);
  PumpOnce();
  EXPECT_EQ(form.WindowStateValue(), 1);
  form.DisplayVelonix();
  PumpOnce();
  form.resize(600, 240);
  PumpOnce();
  EXPECT_TRUE(form.SizeChanged);
}

TEST_F(FormTest, FileMonitorShowsTheWindowOrKeepsItMaximised) {
  VelonixForm& form = StartedForm();
  ASSERT_TRUE(InTheTray(form));
  form.FileMonitor->trigger();
  PumpOnce();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.WindowStateValue(), 0);
  EXPECT_EQ(form.IESSTab->currentIndex(), 2);
  EXPECT_TRUE(form.Monitor()->MonitorShown());

  // Leaving the Monitor tab has to turn MonitorShown off again, although the window itself stays
  // open.
  form.FileSetting->trigger();
  PumpOnce();
  EXPECT_EQ(form.IESSTab->currentIndex(), 1);
  EXPECT_FALSE(form.Monitor()->MonitorShown());

  form.showMaximized();
  PumpUntil([&] { return form.WidthTwips() != 7335; });
  // The window is already on screen here, so the menu entry may only switch the tab; going back to
  // the normal state would lose the user's maximised window.
  form.FileMonitor->trigger();
  PumpOnce();
  EXPECT_EQ(form.WindowStateValue(), 2);
  EXPECT_EQ(form.IESSTab->currentIndex(), 2);
}

TEST_F(FormTest, HelpAndNewsShowTheRemotePagesOnTheHelpTab) {
  VelonixForm& form = StartedForm();
  // Starts on another tab so that the switch to Help can be seen.
  form.IESSTab->setCurrentIndex(2);
  form.FileNews->trigger();
  PumpOnce();
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.IESSTab->currentIndex(), 0);
  EXPECT_EQ(form.Help()->HelpPageUrl, "http://help.velonix.test/news.htm");
  form.FileHelp->trigger();
  // No pumping is needed before this check: the address is set while the action is being
  // triggered, as the fixture's base address followed by the page name.
  EXPECT_EQ(form.Help()->HelpPageUrl, "http://help.velonix.test/help.htm");
}

// With no remote folder named (no option, no VELONIX_HELP_BASE_URL, no
// [Help] BaseUrl), Help reads the pages beside the program and asks no server.
TEST_F(FormTest, HelpWithNothingSetShowsTheLocalPagesAndMakesNoRequest) {
  const char* saved = std::getenv("VELONIX_HELP_BASE_URL");
  // Copied before the variable is unset, because the pointer from getenv may not be valid
  // afterwards. From then on the pointer only tells whether there was a value to restore.
  const std::string keep = saved ? saved : "";
  ::unsetenv("VELONIX_HELP_BASE_URL");
  QFile page(Path("help.htm"));
  ASSERT_TRUE(page.open(QIODevice::WriteOnly));
  page.write("<html><head><title>Local help</title></head><body>Here</body></html>");
  page.close();
  FormOptions options = Options();
  // The fixture's options name a remote folder, which would otherwise win. No settings file is
  // written either, so none of the three sources gives an address.
  options.help_base_url.clear();
  VelonixForm& form = MakeForm(std::move(options));
  ASSERT_TRUE(form.Form_Load());
  form.ShowAfterStartUp();
  form.FileHelp->trigger();
  EXPECT_EQ(form.Help()->HelpPageUrl, "file://" + Path("help.htm").toStdString());
  EXPECT_TRUE(PumpUntil([&] { return form.Help()->IEWebBrowser->LocationName() == "Local help"; }));
  form.FileNews->trigger();
  // HelpPageUrl keeps the page that was asked for, even when the browser moves on to the readme;
  // where it ended up is read from LocationURL.
  EXPECT_EQ(form.Help()->HelpPageUrl, "file://" + Path("news.htm").toStdString());
  // news.htm is not there: the readme's address is tried next.
  EXPECT_TRUE(PumpUntil([&] {
    return form.Help()->IEWebBrowser->LocationURL() == "file://" + Path("readme.htm").toStdString();
  }));
  // Opening the library is allowed, since start-up does that anyway. A connect call is what would
  // show that a server was asked.
  for (const auto& call : internet_.Calls()) EXPECT_NE(call.name, "InternetConnect") << call.text;
  if (saved) ::setenv("VELONIX_HELP_BASE_URL", keep.c_str(), 1);
}

TEST_F(FormTest, TrayClicks) {
  VelonixForm& form = StartedForm();
  // No open page: a single click shows nothing, a double click the help page.
  form.Tray()->LeftClickUp();
  PumpOnce();
  EXPECT_TRUE(InTheTray(form));
  EXPECT_FALSE(form.Url()->menu()->isVisible());
  form.Tray()->LeftDblClick();
  PumpOnce();
  EXPECT_TRUE(form.isVisible());
  EXPECT_FALSE(form.isMinimized());
  EXPECT_EQ(form.IESSTab->currentIndex(), 0);
  EXPECT_EQ(form.Help()->HelpPageUrl, "http://help.velonix.test/help.htm");

  // The right button brings up the File menu.
  form.Tray()->RightClickUp();
  PumpOnce();
  EXPECT_TRUE(form.FileMenu->isVisible());
  // Closes the popup so that it does not stay open over the steps that follow.
  form.FileMenu->hide();

  // With an open page the double click leaves the help alone.
  form.Help()->HelpPageUrl.clear();
  // A caption in entry 0 stands for an open page, without a window in the fake browser. The double
  // click follows with no pumping between, so the timer's watch pass gets no chance to refill the
  // menu first.
  form.Url()->SetCaption(0, "A page");
  form.Tray()->LeftDblClick();
  EXPECT_EQ(form.Help()->HelpPageUrl, "");
  EXPECT_THAT(errors_.Texts(), IsEmpty());
}

TEST_F(FormTest, AChoiceFromTheUrlMenuIsCarriedOutAtTheNextTick) {
  browser_.AddWindow("http://site.test/one.htm", "One");
  browser_.AddWindow("http://site.test/two.htm", "Two");
  VelonixForm& form = StartedForm();
  // The menu is filled by a timer pass, so the test waits for the last entry it needs. Entries
  // count from 0 while the fake's window names count from 1: entry 1 is "hwnd-2".
  ASSERT_TRUE(PumpUntil([&] { return form.module().Menu->Caption(1) == "Two"; }));
  form.Url()->FileUrlIndex(1)->trigger();
  // Triggering only stores the index. The event loop has not run since, so no tick can have moved
  // the window yet; the tick that does so sets the index back to -1.
  EXPECT_EQ(form.module().OpenPages.PendingUrlIndex, 1);
  EXPECT_THAT(browser_.SetWindowPositionLog, IsEmpty());
  ASSERT_TRUE(PumpUntil([&] { return !browser_.SetWindowPositionLog.empty(); }));
  EXPECT_THAT(browser_.SetWindowPositionLog, ElementsAre("hwnd-2"));
  EXPECT_EQ(form.module().OpenPages.PendingUrlIndex, -1);
}

TEST_F(FormTest, AboutShowsTheNameAndVersionInAFixedWindow) {
  VelonixForm& form = StartedForm();
  form.FileAbout->trigger();
  AboutWindow* about = form.About();
  ASSERT_NE(about, nullptr);
  EXPECT_TRUE(about->isVisible());
  EXPECT_FALSE(about->isModal());
  EXPECT_EQ(about->windowTitle(), "About Velonix");
  EXPECT_EQ(about->size(), QSize(426, 102));
  EXPECT_FALSE(about->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(about->windowFlags() & Qt::WindowMaximizeButtonHint);
  // The desktop's palette (TheAboutWindowFollowsTheDesktopsPalette), the name
  // in its link colour.
  EXPECT_EQ(about->palette().color(QPalette::Window), QApplication::palette().color(QPalette::Window));
  EXPECT_TRUE(about->font().bold());
  EXPECT_EQ(about->AboutVelonix()->text(), QString::fromUtf8("Velonix\u00ae Version ") + VELONIX_VERSION);
  EXPECT_EQ(about->AboutVelonix()->foregroundRole(), QPalette::Link);
  EXPECT_EQ(about->AboutVelonix()->geometry(), QRect(60, 10, 271, 33));
  EXPECT_EQ(about->AboutClose()->text(), "Close");
  EXPECT_EQ(about->AboutClose()->geometry(), QRect(340, 34, 75, 25));
  EXPECT_FALSE(about->Picture()->pixmap().isNull());

  // With the main window out of sight, About may be the last window on screen, yet closing it must
  // not start the shutdown. The window object is still read after the click, so closing may hide
  // it but not destroy it at once.
  about->AboutClose()->click();
  EXPECT_FALSE(about->isVisible());
  // The program goes on.
  EXPECT_THAT(exit_codes_, IsEmpty());
  EXPECT_TRUE(form.IETimer->isActive());
}

TEST_F(FormTest, TheScreenshotTourWritesAPictureOfEachView) {
  VelonixForm& form = StartedForm();
  // SetUp does not create this folder, so the tour has to make it.
  const QStringList files = form.ScreenshotTour(Path("shots"));
  EXPECT_EQ(files.size(), 5);
  for (const QString& file : files) {
    // The picture is loaded back from disk, so a listed file that is missing or unreadable gives a
    // null image and fails.
    QImage image(file);
    EXPECT_FALSE(image.isNull()) << file.toStdString();
    EXPECT_GE(image.width(), 400) << file.toStdString();
  }
}

}  // namespace
}  // namespace velonix::testing
