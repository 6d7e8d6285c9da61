/*
 * Tests the tray icon from its plain data record up to the handling of a window. The TrayRecord
 * tests need no widgets: they fix the byte layout, the cutting and padding of the tip, and the
 * decoding of a twips coordinate into a mouse event. The VelonixTray tests then show captions,
 * icon names and mouse reports going through that record and decoder, with a QSystemTrayIcon
 * reflecting the result. The last group puts windows away and branches on whether the desktop has
 * a notification area, so its expectations fit both cases.
 */
#include <gtest/gtest.h>

#include <QSystemTrayIcon>
#include <QWidget>
#include <cstddef>
#include <string>

#include "gui/icons.h"
#include "gui/sys_tray_module.h"
#include "gui/velonix_tray.h"
#include "gui/window_qt_app.h"
#include "platform/error_sink.h"
#include "tray/tray_record.h"

namespace velonix {
namespace {

using testing::EnsureQtApp;
using testing::PumpOnce;

// Reads up to the first NUL, so the padding behind it is not part of the text. The array must hold
// a NUL, because only a bare pointer is passed.
std::string TipText(const std::array<char, 64>& tip) { return std::string(tip.data()); }

// What follows the NUL must be spaces up to the 64th byte.
bool PaddedWithSpaces(const std::array<char, 64>& tip) {
  // The explicit length makes the string span the 64 bytes, so find sees the NUL wherever it is
  // and gives npos if there is none.
  const std::size_t nul = std::string(tip.data(), tip.size()).find('\0');
  if (nul == std::string::npos) return false;
  // For a tip of 63 characters the NUL is the last byte; the loop then does not run and the tip
  // counts as padded.
  for (std::size_t i = nul + 1; i < tip.size(); ++i) {
    if (tip[i] != ' ') return false;
  }
  return true;
}

// Six fields of 4 bytes put the tip at offset 24, and 24 + 64 = 88. The handles must therefore
// stay 32 bits wide: an 8-byte hWnd would move the fields after it and change the size.
TEST(TrayRecord, HasTheShellLayoutOf88Bytes) {
  EXPECT_EQ(sizeof(NotifyIconData), 88u);
  EXPECT_EQ(offsetof(NotifyIconData, cbSize), 0u);
  EXPECT_EQ(offsetof(NotifyIconData, hWnd), 4u);
  EXPECT_EQ(offsetof(NotifyIconData, uID), 8u);
  EXPECT_EQ(offsetof(NotifyIconData, uFlags), 12u);
  EXPECT_EQ(offsetof(NotifyIconData, uCallbackMessage), 16u);
  EXPECT_EQ(offsetof(NotifyIconData, hIcon), 20u);
  EXPECT_EQ(offsetof(NotifyIconData, szTip), 24u);
}

TEST(TrayRecord, FillSetsEveryField) {
  const NotifyIconData data = FillIconData(0x4242, 7, "Velonix");
  EXPECT_EQ(data.cbSize, 88u);
  EXPECT_EQ(data.hWnd, 0x4242u);
  EXPECT_EQ(data.uID, 1u);
  EXPECT_EQ(data.uFlags, 7u);
  EXPECT_EQ(data.uCallbackMessage, 512u);
  EXPECT_EQ(data.hIcon, 7u);
  EXPECT_EQ(TipText(data.szTip), "Velonix");
  // The text has 7 characters, so index 7 is its terminator, and the padding starts at index 8.
  EXPECT_EQ(data.szTip[7], '\0');
  EXPECT_TRUE(PaddedWithSpaces(data.szTip));
}

TEST(TrayRecord, DeleteRecordKeepsTheRestOfTheFill) {
  NotifyIconData data = FillIconData(9, 2, "Velonix (Freeze..)");
  // Two fields are spoiled on purpose. The removal record must set them afresh, to 88 and 1, while
  // the icon and tip come through from the record passed in.
  data.cbSize = 0;
  data.uID = 5;
  const NotifyIconData removal = DeleteIconData(data, 9);
  EXPECT_EQ(removal.cbSize, 88u);
  EXPECT_EQ(removal.hWnd, 9u);
  EXPECT_EQ(removal.uID, 1u);
  EXPECT_EQ(removal.hIcon, 2u);
  EXPECT_EQ(TipText(removal.szTip), "Velonix (Freeze..)");
}

// The order shows in the results: the tag is cut to 63 characters first and trimmed at both ends
// afterwards. A leading space thus costs a character: a space and 63 b's are cut to the space and
// 62 b's, which leaves 62.
TEST(TrayRecord, TipIsCutTo63CharactersBeforeTheSpacesAreTrimmed) {
  const std::string sixty(60, 'a');
  const std::string sixty_three(63, 'b');
  struct Row {
    std::string tag;
    std::string tip;
  };
  const Row rows[] = {
      {"Velonix", "Velonix"},
      {"  Velonix (Freeze..)  ", "Velonix (Freeze..)"},
      {"", ""},
      {"      ", ""},
      // Characters 61..63 are spaces: cut first, so the tail "tail" is gone and
      // the spaces before it are trimmed away.
      {sixty + "   tail", sixty},
      {sixty_three, sixty_three},
      {sixty_three + "xyz", sixty_three},
      {" " + sixty_three, sixty_three.substr(0, 62)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("tag '" + row.tag + "'");
    const auto tip = MakeTip(row.tag);
    EXPECT_EQ(TipText(tip), row.tip);
    EXPECT_LE(TipText(tip).size(), 63u);
    // A full tip of 63 characters still has its terminator, at index 63, the last byte of the
    // array.
    EXPECT_EQ(tip[TipText(tip).size()], '\0');
    EXPECT_TRUE(PaddedWithSpaces(tip));
  }
}

TEST(TrayRecord, DecodesEveryShellReportFromItsTwipsCoordinate) {
  struct Row {
    long message;
    TrayEvent event;
  };
  // The coordinate is the message number times 15 twips per pixel: 515 * 15 = 7725 must decode
  // back to 515. Neighbouring numbers, zero and negative ones give None.
  const Row rows[] = {
      {515, TrayEvent::LeftDblClick}, {518, TrayEvent::RightDblClick},  {514, TrayEvent::LeftClickUp},
      {517, TrayEvent::RightClickUp}, {516, TrayEvent::RightClickDown}, {513, TrayEvent::LeftClickDown},
      {512, TrayEvent::None},         {519, TrayEvent::None},           {0, TrayEvent::None},
      {-515, TrayEvent::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("message " + std::to_string(row.message));
    // Comparing the names first gives a readable failure text; the comparison of the enum values
    // follows.
    EXPECT_EQ(TrayEventName(DecodeTrayMouse(row.message * 15.0)), std::string(TrayEventName(row.event)));
    EXPECT_EQ(DecodeTrayMouse(row.message * 15.0), row.event);
    // The bare message number, without the twips step, must lead to the same event.
    EXPECT_EQ(TrayEventForMessage(row.message), row.event);
  }
}

// At 15 twips per pixel, 7 twips are just under half a pixel and 8 just over, so the cases fall on
// either side of the rounding point. 65536 + 515 would pass for 515 if only its low 16 bits were
// kept, so it has to be refused as out of range.
TEST(TrayRecord, RoundsTheCoordinateToTheNearestPixel) {
  EXPECT_EQ(DecodeTrayMouse(515 * 15.0 + 7), TrayEvent::LeftDblClick);    // 515.47
  EXPECT_EQ(DecodeTrayMouse(515 * 15.0 + 8), TrayEvent::RightClickDown);  // 515.53 -> 516
  EXPECT_EQ(DecodeTrayMouse(514 * 15.0 - 7), TrayEvent::LeftClickUp);     // 513.53 -> 514
  // Another screen density: 12 twips per pixel.
  EXPECT_EQ(DecodeTrayMouse(517 * 12.0, 12.0), TrayEvent::RightClickUp);
  // Beyond a 16-bit integer, or nonsense: nothing.
  EXPECT_EQ(DecodeTrayMouse((65536.0 + 515) * 15.0), TrayEvent::None);
  // A density of zero cannot be divided by, so the answer is None even for a coordinate that is
  // valid at 15 twips.
  EXPECT_EQ(DecodeTrayMouse(515 * 15.0, 0.0), TrayEvent::None);
}

// The record tests above are plain functions; from here on QSystemTrayIcon and pixmaps need a
// QApplication.
class VelonixTrayTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureQtApp(); }
};

// One counter for each mouse signal. The total also exposes a signal raised by mistake, which a
// check of a single counter would miss.
struct EventCounts {
  int left_dbl = 0, right_dbl = 0, left_up = 0, right_up = 0, left_down = 0, right_down = 0;
  int total() const { return left_dbl + right_dbl + left_up + right_up + left_down + right_down; }
};

// The lambdas keep a reference to counts and nothing disconnects them, so counts must stay alive
// for as long as tray can still emit.
void Count(VelonixTray& tray, EventCounts& counts) {
  QObject::connect(&tray, &VelonixTray::LeftDblClick, [&] { ++counts.left_dbl; });
  QObject::connect(&tray, &VelonixTray::RightDblClick, [&] { ++counts.right_dbl; });
  QObject::connect(&tray, &VelonixTray::LeftClickUp, [&] { ++counts.left_up; });
  QObject::connect(&tray, &VelonixTray::RightClickUp, [&] { ++counts.right_up; });
  QObject::connect(&tray, &VelonixTray::LeftClickDown, [&] { ++counts.left_down; });
  QObject::connect(&tray, &VelonixTray::RightClickDown, [&] { ++counts.right_down; });
}

TEST_F(VelonixTrayTest, StartsWithTheProgramIconAndTipAdded) {
  VelonixTray tray;
  EXPECT_EQ(tray.Tag(), "Velonix");
  // The constructor alone has to add the icon; no other call is made before this check.
  EXPECT_EQ(tray.LastShellMessage(), NIM_ADD);
  EXPECT_EQ(tray.IconData().cbSize, 88u);
  EXPECT_EQ(tray.IconData().uFlags, 7u);
  EXPECT_EQ(tray.IconData().uCallbackMessage, 512u);
  EXPECT_EQ(tray.IconData().hIcon, VelonixTray::kNormalIconHandle);
  EXPECT_EQ(TipText(tray.IconData().szTip), "Velonix");
  EXPECT_TRUE(tray.ShowsNormalPicture());
  EXPECT_EQ(tray.TrayIcon()->toolTip(), "Velonix");
  // cacheKey identifies an icon's shared contents, not its looks, so this holds only if
  // VelonixIcon hands out the same icon on each call.
  EXPECT_EQ(tray.TrayIcon()->icon().cacheKey(), VelonixIcon().cacheKey());
  EXPECT_EQ(VelonixTray::available(), QSystemTrayIcon::isSystemTrayAvailable());
}

TEST_F(VelonixTrayTest, CaptionRefillsTheRecordAndModifies) {
  VelonixTray tray;
  tray.setCaption(QStringLiteral("Velonix (Freeze..)"));
  EXPECT_EQ(tray.Tag(), "Velonix (Freeze..)");
  EXPECT_EQ(tray.LastShellMessage(), NIM_MODIFY);
  EXPECT_EQ(TipText(tray.IconData().szTip), "Velonix (Freeze..)");
  EXPECT_EQ(tray.TrayIcon()->toolTip(), "Velonix (Freeze..)");

  // For a caption of 70 characters the record and the tooltip are both cut to 63, while Tag keeps
  // the full text.
  tray.setCaption(QString(70, QLatin1Char('x')));
  EXPECT_EQ(TipText(tray.IconData().szTip), std::string(63, 'x'));
  EXPECT_EQ(tray.TrayIcon()->toolTip(), QString(63, QLatin1Char('x')));
  EXPECT_EQ(tray.Tag().size(), 70);
}

TEST_F(VelonixTrayTest, TheStatusLineFollowsTheTipInTheTooltipAndLeavesTheRecordAlone) {
  VelonixTray tray;
  const NotifyIconData before = tray.IconData();
  tray.setStatusLine(QStringLiteral("Chromium, 2 pages, 5 waiting"));
  EXPECT_EQ(tray.TrayIcon()->toolTip(), "Velonix - Chromium, 2 pages, 5 waiting");
  EXPECT_EQ(tray.LastShellMessage(), NIM_ADD);  // no shell message for it
  EXPECT_EQ(TipText(tray.IconData().szTip), TipText(before.szTip));

  // A line longer than the record's 63 characters is kept whole in the tooltip.
  const QString long_line = QString(100, QLatin1Char('y'));
  tray.setStatusLine(long_line);
  EXPECT_EQ(tray.TrayIcon()->toolTip(), "Velonix - " + long_line);

  // A new caption rewrites the record and the front of the tooltip but must keep the status line
  // set earlier.
  tray.setCaption(QStringLiteral("Velonix (Freeze..)"));
  EXPECT_EQ(tray.TrayIcon()->toolTip(), "Velonix (Freeze..) - " + long_line);
  EXPECT_EQ(TipText(tray.IconData().szTip), "Velonix (Freeze..)");

  // An empty line takes the separator away with it, leaving the bare caption.
  tray.setStatusLine(QString());
  EXPECT_EQ(tray.TrayIcon()->toolTip(), "Velonix (Freeze..)");
}

TEST_F(VelonixTrayTest, EachNoticeIsOneDesktopNotification) {
  VelonixTray tray;
  EXPECT_EQ(tray.NoticesShown(), 0);
  tray.ShowNotice(QStringLiteral("Velonix"), QStringLiteral("first"));
  tray.ShowNotice(QStringLiteral("Velonix"), QStringLiteral("second"));
  EXPECT_EQ(tray.NoticesShown(), 2);
  // The message text is kept here, not the title, which is the same for both notices.
  EXPECT_EQ(tray.LastNotice(), "second");
}

// The name is matched exactly: other case, a trailing space or an empty name all give the freeze
// picture.
TEST_F(VelonixTrayTest, OnlyExactlyNormalShowsTheNormalPicture) {
  struct Row {
    const char* name;
    bool normal;
  };
  const Row rows[] = {{"Freeze", false}, {"Normal", true},  {"normal", false}, {"Normal ", false},
                      {"", false},       {"NORMAL", false}, {"Normal", true}};
  // One tray serves all rows, so each row starts from the state the one before left. Normal comes
  // second and again last, which also tries the way back from the freeze picture.
  VelonixTray tray;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string("icon '") + row.name + "'");
    tray.setIcon(QString::fromLatin1(row.name));
    EXPECT_EQ(tray.ShowsNormalPicture(), row.normal);
    EXPECT_EQ(tray.IconData().hIcon,
              row.normal ? VelonixTray::kNormalIconHandle : VelonixTray::kFreezeIconHandle);
    EXPECT_EQ(tray.TrayIcon()->icon().cacheKey(), (row.normal ? VelonixIcon() : FreezeIcon()).cacheKey());
    EXPECT_EQ(tray.LastShellMessage(), NIM_MODIFY);
    // Changing the icon must not disturb the tip already in the record.
    EXPECT_EQ(TipText(tray.IconData().szTip), "Velonix");
  }
}

TEST_F(VelonixTrayTest, MouseReportsRaiseTheirEventsAndMovesNothing) {
  VelonixTray tray;
  EventCounts counts;
  Count(tray, counts);
  // 512 decodes to no event, so a pointer move raises no signal.
  tray.MouseReport(512 * 15.0);
  EXPECT_EQ(counts.total(), 0);
  tray.MouseReport(514 * 15.0);
  EXPECT_EQ(counts.left_up, 1);
  tray.MouseReport(516 * 15.0);
  tray.MouseReport(517 * 15.0);
  EXPECT_EQ(counts.right_down, 1);
  EXPECT_EQ(counts.right_up, 1);
  tray.MouseReport(515 * 15.0);
  tray.MouseReport(518 * 15.0);
  tray.MouseReport(513 * 15.0);
  EXPECT_EQ(counts.left_dbl, 1);
  EXPECT_EQ(counts.right_dbl, 1);
  EXPECT_EQ(counts.left_down, 1);
  // Six of the seven reports carry an event, so a total of 6 means that none was lost and none
  // raised a second signal.
  EXPECT_EQ(counts.total(), 6);
}

// Qt reports a reason for the activation, not a shell message. Trigger has to come out as a left
// click's release, DoubleClick as the left double click and Context as a right click's release.
TEST_F(VelonixTrayTest, IconActivationsGoThroughTheDecoder) {
  VelonixTray tray;
  EventCounts counts;
  Count(tray, counts);
  emit tray.TrayIcon()->activated(QSystemTrayIcon::Trigger);
  EXPECT_EQ(counts.left_up, 1);
  emit tray.TrayIcon()->activated(QSystemTrayIcon::DoubleClick);
  EXPECT_EQ(counts.left_dbl, 1);
  emit tray.TrayIcon()->activated(QSystemTrayIcon::Context);
  EXPECT_EQ(counts.right_up, 1);
  emit tray.TrayIcon()->activated(QSystemTrayIcon::MiddleClick);
  emit tray.TrayIcon()->activated(QSystemTrayIcon::Unknown);
  // MiddleClick and Unknown have no event, so the total stays at the three counted above.
  EXPECT_EQ(counts.total(), 3);
}

TEST_F(VelonixTrayTest, PicturesAreAGlobeWithAYellowOrAGreyBolt) {
  for (int size : {16, 22, 32, 48}) {
    SCOPED_TRACE("size " + std::to_string(size));
    EXPECT_FALSE(VelonixIcon().pixmap(size, size).isNull());
    EXPECT_EQ(VelonixIcon().availableSizes().contains(QSize(size, size)), true);
    int yellow_normal = 0, yellow_frozen = 0, blue_normal = 0;
    const QImage normal = DrawVelonixImage(size, false);
    const QImage frozen = DrawVelonixImage(size, true);
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        const QColor n = normal.pixelColor(x, y);
        const QColor f = frozen.pixelColor(x, y);
        // Colours are matched by range, since pixels at the edges may be blended, and nearly
        // transparent ones are left out by the alpha limit.
        if (n.red() > 200 && n.green() > 160 && n.blue() < 100 && n.alpha() > 200) ++yellow_normal;
        if (n.blue() > 150 && n.red() < 120 && n.alpha() > 200) ++blue_normal;
        if (f.red() > 200 && f.green() > 160 && f.blue() < 100 && f.alpha() > 200) ++yellow_frozen;
      }
    }
    // The limits grow with the area: at size 16, 256 / 40 gives 6 and 256 / 20 gives 12, so at
    // least 7 yellow and 13 blue pixels are needed.
    EXPECT_GT(yellow_normal, size * size / 40);
    EXPECT_GT(blue_normal, size * size / 20);
    // The frozen picture may not hold a single yellow pixel, at whatever size is drawn here.
    EXPECT_EQ(yellow_frozen, 0);
  }
  const QPixmap arrow = ArrowDownPixmap();
  EXPECT_EQ(arrow.size(), QSize(32, 32));
  const QImage image = arrow.toImage();
  // Pointing down: the bottom row's ink is at the tip in the middle, the shaft
  // above is narrower than the head.
  EXPECT_GT(image.pixelColor(16, 28).alpha(), 128);
  EXPECT_LT(image.pixelColor(4, 28).alpha(), 32);
  // Column 5 is clear at row 6 but inked at row 16, which is how the head shows itself wider than
  // the shaft.
  EXPECT_LT(image.pixelColor(5, 6).alpha(), 32);
  EXPECT_GT(image.pixelColor(5, 16).alpha(), 128);
}

class SysTrayModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureQtApp(); }
};

TEST_F(SysTrayModuleTest, UpdateKeepingShownLeavesTheWindowAsItIs) {
  QWidget hidden;
  // Keeping shown does not mean showing: a window that was hidden stays hidden.
  SystemTrayUpdate(&hidden, true);
  PumpOnce();
  EXPECT_FALSE(hidden.isVisible());

  QWidget shown;
  shown.show();
  PumpOnce();
  SystemTrayUpdate(&shown, true);
  PumpOnce();
  EXPECT_TRUE(shown.isVisible());
  EXPECT_FALSE(shown.isMinimized());
}

TEST_F(SysTrayModuleTest, AddPutsTheWindowAwayButKeepsItReachableWithoutATray) {
  QWidget window;
  window.show();
  PumpOnce();
  CapturingErrorSink errors;
  SystemTrayAdd(&window, &errors);
  PumpOnce();
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    EXPECT_FALSE(window.isVisible());
  } else {
    // No notification area to come back from: minimised on the taskbar.
    EXPECT_TRUE(window.isVisible());
    // Qt counts a minimised window as visible, so both checks hold together here.
    EXPECT_TRUE(window.isMinimized());
  }
  // The missing notification area is not an error to report: the sink must be empty in both
  // branches.
  EXPECT_TRUE(errors.Texts().empty());

  // A window never shown yet (start-up) is put away the same way.
  QWidget fresh;
  SystemTrayAdd(&fresh);
  PumpOnce();
  // Without a notification area the window has to become visible, though it was never shown, or
  // there would be nothing to bring it back by.
  EXPECT_EQ(fresh.isVisible(), !QSystemTrayIcon::isSystemTrayAvailable());
  // No expectation follows these two calls; the test needs them only to return, for a null window
  // as well.
  SystemTrayDelete(&fresh);
  SystemTrayAdd(nullptr);
}

TEST_F(SysTrayModuleTest, UpdateWithoutKeepingShownPutsAVisibleWindowAway) {
  QWidget window;
  window.show();
  PumpOnce();
  SystemTrayUpdate(&window, false);
  PumpOnce();
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    EXPECT_FALSE(window.isVisible());
  } else {
    EXPECT_TRUE(window.isMinimized());
  }
  QWidget hidden;
  // Only a visible window is put away. A hidden one stays hidden even without a notification area,
  // unlike with SystemTrayAdd, which then brings a window never shown onto the taskbar.
  SystemTrayUpdate(&hidden, false);
  PumpOnce();
  EXPECT_FALSE(hidden.isVisible());
}

}  // namespace
}  // namespace velonix
