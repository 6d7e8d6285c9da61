#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QWidget>
#include <memory>
#include <string>

#include "engine/velonix_module.h"
#include "gui/url_menu_qt.h"
#include "gui/window_qt_app.h"
#include "platform/fake/fake_browser.h"

namespace velonix {
namespace {

using testing::EnsureQtApp;
using testing::PumpOnce;
using testing::PumpUntil;

class UrlMenuQtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_.ShellWindowsObject = &browser_;
    module_.Menu = &menu_;
    menu_.SetClickHandler([this](int i) { module_.OpenPages.FileUrlIndex_Click(i); });
  }

  void OpenPages(int count) {
    for (int i = 0; i < count; ++i) {
      browser_.AddWindow("http://srv/" + std::to_string(i) + ".htm", "Page " + std::to_string(i));
    }
  }

  bool Shown(int i) const { return menu_.FileUrlIndex(i)->isVisible(); }

  // The menu is a widget: the application comes first.
  bool app_ = EnsureQtApp() != nullptr;
  FakeBrowserWindows browser_;
  UrlMenuQt menu_;
  VelonixModule module_;
};

TEST_F(UrlMenuQtTest, HasTenDesignEntriesInAHiddenUrlMenu) {
  EXPECT_EQ(menu_.menu()->title(), "&Url");
  EXPECT_FALSE(menu_.menu()->menuAction()->isVisible());
  ASSERT_EQ(menu_.menu()->actions().size(), 10);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(menu_.Caption(i), "Url" + std::to_string(i));
    EXPECT_EQ(menu_.FileUrlIndex(i)->text().toStdString(), "Url" + std::to_string(i));
    EXPECT_EQ(menu_.menu()->actions()[i], menu_.FileUrlIndex(i));
  }
  EXPECT_EQ(menu_.FileUrlIndex(10), nullptr);
  EXPECT_EQ(menu_.FileUrlIndex(-1), nullptr);
  EXPECT_EQ(menu_.Caption(10), "");
}

TEST_F(UrlMenuQtTest, NoWebPageLeavesOnlyAnEmptyFirstEntry) {
  browser_.AddWindow("file:///home/u/notes.txt", "Notes");
  module_.OpenPages.ClearUrlMenu();
  EXPECT_TRUE(module_.OpenPages.FillUrlMenu());
  EXPECT_TRUE(Shown(0));
  EXPECT_EQ(menu_.Caption(0), "");
  EXPECT_EQ(menu_.FileUrlIndex(0)->text(), "");
  for (int i = 1; i < 10; ++i) EXPECT_FALSE(Shown(i)) << i;
  EXPECT_FALSE(module_.OpenPages.CheckFileUrl());
  module_.OpenPages.DisplayFileUrl();
  PumpOnce();
  EXPECT_FALSE(menu_.menu()->isVisible());
}

TEST_F(UrlMenuQtTest, ThreePagesFillThreeEntriesInCollectionOrder) {
  module_.OpenPages.ClearUrlMenu();
  OpenPages(3);
  EXPECT_TRUE(module_.OpenPages.FillUrlMenu());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(menu_.Caption(i), "Page " + std::to_string(i));
    EXPECT_EQ(menu_.FileUrlIndex(i)->text().toStdString(), "Page " + std::to_string(i));
    EXPECT_TRUE(Shown(i));
  }
  for (int i = 3; i < 10; ++i) EXPECT_FALSE(Shown(i)) << i;
  EXPECT_TRUE(module_.OpenPages.CheckFileUrl());
}

TEST_F(UrlMenuQtTest, ElevenPagesFillAllTenEntries) {
  module_.OpenPages.ClearUrlMenu();
  OpenPages(11);
  module_.OpenPages.FillUrlMenu();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(menu_.Caption(i), "Page " + std::to_string(i));
    EXPECT_TRUE(Shown(i));
  }
  EXPECT_EQ(menu_.menu()->actions().size(), 10);
}

TEST_F(UrlMenuQtTest, LongTitlesAreCutTo60BeforeTrimmingAndAmpersandsShowAsWritten) {
  module_.OpenPages.ClearUrlMenu();
  const std::string fifty_eight(58, 't');
  browser_.AddWindow("http://srv/a.htm", "  " + fifty_eight + "   and more");
  browser_.AddWindow("http://srv/b.htm", "Tom & Jerry");
  module_.OpenPages.FillUrlMenu();
  EXPECT_EQ(menu_.Caption(0), fifty_eight);
  EXPECT_EQ(menu_.Caption(1), "Tom & Jerry");
  // Shown literally, not as a mnemonic.
  EXPECT_EQ(menu_.FileUrlIndex(1)->text(), "Tom && Jerry");
}

TEST_F(UrlMenuQtTest, ChoosingAnEntryBringsItsWindowForwardAtTheNextTick) {
  module_.OpenPages.ClearUrlMenu();
  OpenPages(3);
  module_.OpenPages.FillUrlMenu();
  menu_.FileUrlIndex(2)->trigger();
  EXPECT_EQ(module_.OpenPages.PendingUrlIndex, 2);
  EXPECT_TRUE(browser_.SetWindowPositionLog.empty());
  EXPECT_TRUE(module_.OpenPages.ActivateUrlWindow(module_.OpenPages.PendingUrlIndex));
  ASSERT_EQ(browser_.SetWindowPositionLog.size(), 1u);
  EXPECT_EQ(browser_.SetWindowPositionLog[0], browser_.Windows[2]->Hwnd);
}

TEST_F(UrlMenuQtTest, TwoWindowsWithOneTitleBringTheFirstForward) {
  module_.OpenPages.ClearUrlMenu();
  browser_.AddWindow("http://srv/x.htm", "Same");
  browser_.AddWindow("http://srv/y.htm", "Same");
  module_.OpenPages.FillUrlMenu();
  menu_.FileUrlIndex(1)->trigger();
  module_.OpenPages.ActivateUrlWindow(module_.OpenPages.PendingUrlIndex);
  ASSERT_EQ(browser_.SetWindowPositionLog.size(), 1u);
  EXPECT_EQ(browser_.SetWindowPositionLog[0], browser_.Windows[0]->Hwnd);
}

TEST_F(UrlMenuQtTest, PopsUpAtTheMouseOnlyWhenAnEntryIsFilled) {
  QWidget window;
  window.show();
  menu_.SetMainWindow(&window);
  module_.OpenPages.ClearUrlMenu();
  OpenPages(1);
  module_.OpenPages.FillUrlMenu();
  EXPECT_TRUE(module_.OpenPages.DisplayFileUrl());
  EXPECT_TRUE(PumpUntil([&] { return menu_.menu()->isVisible(); }));
  menu_.menu()->close();
  PumpOnce();
  EXPECT_FALSE(menu_.menu()->isVisible());
}

TEST(UrlMenuQtOwnership, AMenuDeletedWithItsParentFirstIsNoFault) {
  EnsureQtApp();
  auto parent = std::make_unique<QWidget>();
  UrlMenuQt menu(parent.get());
  menu.SetCaption(0, "Page");
  parent.reset();
  menu.SetCaption(1, "Gone");
  menu.SetVisible(1, true);
  menu.PopUpAtMouse();
  EXPECT_EQ(menu.FileUrlIndex(0), nullptr);
}

}  // namespace
}  // namespace velonix
