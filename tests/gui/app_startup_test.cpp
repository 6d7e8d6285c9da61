// Start-up, tick wiring and shutdown of the main window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "gui/app_test_support.h"
#include "gui/help_tab.h"
#include "gui/setting_tab.h"
#include "gui/url_menu_qt.h"
#include "platform/platform_error.h"
#include "prefetch/error_texts.h"
#include "settings/registry_procedures.h"

namespace velonix::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> OpenAgents(const FakeInternet& internet) {
  std::vector<std::string> agents;
  for (const auto& call : internet.Calls()) {
    if (call.name == "InternetOpen") agents.push_back(call.text);
  }
  return agents;
}

TEST_F(FormTest, StartsWithTheTimerRunningAndTheDefaults) {
  VelonixForm& form = StartedForm();
  VelonixModule& m = form.module();

  EXPECT_THAT(errors_.Texts(), IsEmpty());
  EXPECT_THAT(exit_codes_, IsEmpty());
  EXPECT_TRUE(form.IETimer->isActive());
  EXPECT_EQ(form.IETimer->interval(), 250);
  EXPECT_NE(m.InternetHandle, 0);
  // The agent is the program file's base name.
  EXPECT_THAT(OpenAgents(internet_), Contains("velonix"));
  EXPECT_EQ(m.SlotCount, 20);
  EXPECT_EQ(m.Slots.ThreadCount.load(), 5);
  EXPECT_FALSE(m.DebugMode);
  for (int i = 1; i <= 20; ++i) {
    ASSERT_NE(m.Slots.WorkerSlot(i), nullptr) << i;
    EXPECT_EQ(m.Slots.WorkerSlot(i)->ThreadMaxByteFile.load(), 100000.0) << i;
  }
  EXPECT_EQ(m.OpenPages.PendingUrlIndex, -1);
  EXPECT_TRUE(m.FirstRun);
  EXPECT_EQ(m.LocalReadmeUrl, "file://" + Path("readme.htm").toStdString());
  EXPECT_FALSE(form.Setting()->CommandCancel()->isEnabled());
  // The outer size of a 7215 x 3600 client area.
  EXPECT_EQ(form.DesignWidth, 7335.0f);
  EXPECT_EQ(form.DesignHeight, 4290.0f);
  EXPECT_NE(m.ShellWindowsObject, nullptr);
  EXPECT_EQ(m.Shell, &form);
}

TEST_F(FormTest, LoadsTheStoredSettingsBeforeTheSlotsTakeTheSizeLimit) {
  WriteSettings("[Setting]\nMaxByteFile=20\nThread=7\nMsecRefresh=1300\n");
  VelonixForm& form = StartedForm();
  VelonixModule& m = form.module();

  EXPECT_EQ(form.Setting()->MaxByteFileSlide()->value(), 100);
  EXPECT_EQ(m.Slots.WorkerSlot(1)->ThreadMaxByteFile.load(), 20000.0);
  EXPECT_EQ(m.Slots.WorkerSlot(20)->ThreadMaxByteFile.load(), 20000.0);
  EXPECT_EQ(m.Slots.ThreadCount.load(), 7);
  EXPECT_EQ(m.Settings.MsecRefreshSlide.load(), 1300);
  // The program's own writes are no user changes.
  EXPECT_FALSE(form.Setting()->CommandCancel()->isEnabled());
  EXPECT_FALSE(form.Setting()->UndoStartOnPageCompleted.has_value());
}

TEST_F(FormTest, TheSettingsFileMayReplaceTheFileTypeLists) {
  WriteSettings("[Setting]\nCacheableFileTypes=htm,html,png,webp,svg,css,js\nTextFileTypes=*\n");
  VelonixForm& form = StartedForm();
  FileTypeLists& types = form.module().Types;
  EXPECT_TRUE(types.IsCacheableFile("https://srv/a.png"));
  EXPECT_TRUE(types.IsCacheableFile("https://srv/site.css"));
  EXPECT_FALSE(types.IsCacheableFile("https://srv/a.gif"));  // replaced, not added to
  EXPECT_FALSE(types.IsCacheableFile("https://srv/font.woff2"));
  // A damaged list falls back to the built-in one, said in the settings box.
  EXPECT_THAT(errors_.Texts(), ElementsAre(::testing::HasSubstr("The setting TextFileTypes in " +
                                                                SettingsFile().toStdString())));
  EXPECT_THAT(types.TextFileTypes, ElementsAre("htm", "html", "shtml", "asp", "hts", "htx"));
}

TEST_F(FormTest, WithoutTheKeysTheFileTypeListsAreTheBuiltInOnes) {
  VelonixForm& form = StartedForm();
  FileTypeLists& types = form.module().Types;
  EXPECT_THAT(types.TextFileTypes, ElementsAre("htm", "html", "shtml", "asp", "hts", "htx"));
  EXPECT_THAT(types.CacheableFileTypes,
              ElementsAre("htm", "html", "shtml", "asp", "hts", "htx", "gif", "jpg", "jpeg", "class", "bmp",
                          "png", "webp", "avif", "svg", "ico", "css", "js", "mjs", "woff2", "woff"));
}

TEST_F(FormTest, TheEngineIsGivenThePrimaryScreen) {
  VelonixForm& form = StartedForm();
  const QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(form.module().Screen().device_pixel_ratio, screen->devicePixelRatio());
  EXPECT_EQ(form.module().Screen().viewport_width, screen->size().width());
}

TEST_F(FormTest, DebugAnywhereInTheCommandLineMeansOneWorker) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"Debug"}, std::vector<std::string>{"/Debug"},
        std::vector<std::string>{"-platform", "offscreen", "xxDebugyy"}}) {
    SCOPED_TRACE(args.back());
    VelonixForm& form = MakeForm(Options(args));
    ASSERT_TRUE(form.Form_Load());
    VelonixModule& m = form.module();
    EXPECT_TRUE(m.DebugMode);
    EXPECT_EQ(m.SlotCount, 1);
    EXPECT_EQ(m.Slots.ThreadCount.load(), 1);
    EXPECT_EQ(form.Setting()->ThreadSlide()->value(), 1);
    EXPECT_NE(m.Slots.WorkerSlot(1), nullptr);
    EXPECT_EQ(m.Slots.WorkerSlot(2), nullptr);
    EXPECT_FALSE(form.Setting()->CommandCancel()->isEnabled());
    form.CloseProgram();
  }
  VelonixForm& lower = MakeForm(Options({"debug", "DEBUG"}));
  ASSERT_TRUE(lower.Form_Load());
  EXPECT_FALSE(lower.module().DebugMode);
  EXPECT_EQ(lower.module().SlotCount, 20);
}

TEST_F(FormTest, InternetOpenFailingShowsTheLibraryErrorAndEndsWithoutTimer) {
  VelonixForm& form = MakeForm(Options());
  internet_.FailInternetOpen(12029);
  EXPECT_FALSE(form.Form_Load());

  // 12029: the library's "cannot connect" text.
  EXPECT_THAT(errors_.Texts(), ElementsAre(ErrorMessage(DllErrorText(12029), "form load")));
  EXPECT_NE(DllErrorText(12029), "");
  EXPECT_THAT(exit_codes_, ElementsAre(1));
  EXPECT_FALSE(form.IETimer->isActive());
  EXPECT_TRUE(form.Closed());
  // Ended before the slots were made.
  EXPECT_EQ(form.module().Slots.WorkerSlot(1), nullptr);
}

// An internet layer whose open fails unexpectedly (throws) from the second
// call on: the first is the help browser's, made with the window.
class ThrowingInternet final : public FailingInternet {
 public:
  InternetHandleValue InternetOpen(const std::string&, std::uint32_t, std::uint32_t) override {
    if (opens_++ == 0) return 1;
    throw std::runtime_error("the library is missing");
  }

 private:
  int opens_ = 0;
};

TEST_F(FormTest, AnUnexpectedStartUpErrorIsReportedAndEndsTheProgram) {
  ThrowingInternet internet;
  FormOptions options = Options();
  options.internet = &internet;
  {
    VelonixForm form(std::move(options));
    EXPECT_FALSE(form.Form_Load());
    EXPECT_THAT(errors_.Texts(), ElementsAre("Error 'the library is missing' in form load function",
                                             "Error, Velonix needs to execute this function to start"));
    EXPECT_THAT(exit_codes_, ElementsAre(1));
    EXPECT_FALSE(form.IETimer->isActive());
    EXPECT_TRUE(form.Closed());
  }
}

TEST_F(FormTest, TheFirstRunShowsTheReadmeMaximisedAfterFortyTicks) {
  VelonixForm& form = StartedForm();
  VelonixModule& m = form.module();
  ASSERT_TRUE(m.FirstRun);
  form.IETimer->stop();  // the test ticks by hand
  for (int i = 0; i < 39; ++i) m.IETimer_Timer();
  EXPECT_TRUE(form.isHidden() || form.isMinimized());
  m.IETimer_Timer();
  PumpOnce();
  EXPECT_FALSE(m.FirstRun);
  EXPECT_TRUE(form.isVisible());
  EXPECT_EQ(form.WindowStateValue(), 2);
  EXPECT_EQ(form.IESSTab->currentIndex(), 0);
  EXPECT_EQ(form.Help()->HelpPageUrl, m.LocalReadmeUrl);
}

TEST_F(FormTest, ASecondInstanceSaysSoAndEnds) {
  VelonixForm& first = StartedForm();
  ASSERT_THAT(errors_.Texts(), IsEmpty());

  VelonixForm& second = MakeForm(Options());
  EXPECT_FALSE(second.Form_Load());
  EXPECT_THAT(errors_.Texts(), ElementsAre("Error, Velonix already running"));
  EXPECT_THAT(exit_codes_, ElementsAre(1));
  EXPECT_FALSE(second.IETimer->isActive());
  // By then it had opened its handle and made its slots.
  EXPECT_NE(second.module().InternetHandle, 0);
  EXPECT_NE(second.module().Slots.WorkerSlot(1), nullptr);
  EXPECT_TRUE(first.IETimer->isActive());

  // Once the first has ended, a new one starts.
  first.CloseProgram();
  errors_.Clear();
  VelonixForm& third = MakeForm(Options());
  EXPECT_TRUE(third.Form_Load());
  EXPECT_THAT(errors_.Texts(), IsEmpty());
}

TEST_F(FormTest, ABrowserLayerThatCannotBeMadeEndsStartUpWithTwoMessages) {
  FormOptions options = Options();
  options.make_browser = []() -> std::unique_ptr<BrowserWindows> {
    throw PlatformError("bad DevTools address");
  };
  VelonixForm& form = MakeForm(std::move(options));
  EXPECT_FALSE(form.Form_Load());
  EXPECT_THAT(errors_.Texts(), ElementsAre("Error 'bad DevTools address' in form load function",
                                           std::string(kNoBrowserLayerText)));
  EXPECT_THAT(exit_codes_, ElementsAre(1));
  EXPECT_FALSE(form.IETimer->isActive());
}

TEST_F(FormTest, TheFirstRunIsRecognisedOnce) {
  VelonixForm& first = StartedForm();
  EXPECT_TRUE(first.module().FirstRun);
  first.CloseProgram();
  VelonixForm& second = StartedForm();
  EXPECT_FALSE(second.module().FirstRun);
}

TEST_F(FormTest, CacheMode3BecomesTwoAtStartUp) {
  SysRegistryModule procedures(registry_, nullptr);
  ASSERT_TRUE(procedures.SetCacheRegistry(3));
  StartedForm();
  EXPECT_EQ(procedures.GetCacheRegistry(), "2");
}

TEST_F(FormTest, TheTimerRunsTheWatchPassThatFillsTheUrlMenu) {
  browser_.AddWindow("http://site.test/index.htm", "A page of the site");
  VelonixForm& form = StartedForm();
  ASSERT_TRUE(PumpUntil([&] { return form.module().Menu->Caption(0) == "A page of the site"; }));
  EXPECT_GT(form.module().PageSnapshot.size(), 0u);
  EXPECT_TRUE(form.module().OpenPages.CheckFileUrl());
}

// The timer wakes only for the ticks that do something, and still keeps
// time: the ticks it slept through are run when it wakes.
TEST_F(FormTest, TheTimerSleepsThroughTicksThatOnlyCountAndKeepsTime) {
  VelonixForm& form = StartedForm();
  VelonixModule& m = form.module();
  int firings = 0;
  QObject::connect(form.IETimer, &QTimer::timeout, [&] { ++firings; });
  const std::int32_t start = m.TickAccumulators[3];
  QElapsedTimer clock;
  clock.start();
  PumpUntil([] { return false; }, std::chrono::milliseconds(3000));
  const auto ticks = (m.TickAccumulators[3] - start) / 250;
  // 3 s of ticks, give or take the one in flight, in fewer wake-ups.
  EXPECT_GE(ticks, clock.elapsed() / 250 - 5);
  EXPECT_LE(ticks, clock.elapsed() / 250 + 1);
  EXPECT_LT(firings, ticks);

  // A click on an open page's entry does not wait for a late wake-up.
  browser_.AddWindow("http://site.test/one.htm", "One");
  ASSERT_TRUE(PumpUntil([&] { return m.Menu->Caption(0) == "One"; }));
  PumpUntil([] { return false; }, std::chrono::milliseconds(100));
  form.Url()->FileUrlIndex(0)->trigger();
  EXPECT_TRUE(
      PumpUntil([&] { return !browser_.SetWindowPositionLog.empty(); }, std::chrono::milliseconds(400)));
}

TEST_F(FormTest, ExitWhileWorkersLoadReturnsWithoutWaitingForThem) {
  FakeInternet::Response stalled = FakeInternet::Page("<html>slow</html>");
  stalled.stall_send = true;
  internet_.SetDefaultResponse(stalled);
  // A stalled send then waits for the test's Release alone, so "not waited
  // for" cannot pass for "stopped".
  internet_.IgnoreStopChecks();
  browser_.AddWindow("http://site.test/index.htm", "Site",
                     {"http://site.test/a.htm", "http://site.test/b.htm", "http://site.test/c.htm"});
  FormOptions options = Options();
  bool busy_at_exit = false;
  VelonixForm& form = MakeForm(std::move(options));
  ASSERT_TRUE(form.Form_Load());
  form.ShowAfterStartUp();
  VelonixModule& m = form.module();
  const auto busy = [&] {
    int n = 0;
    for (int i = 1; i <= kMaxSlots; ++i) {
      const ThreadClass* const slot = m.Slots.WorkerSlot(i);
      n += slot && slot->ThreadId.load() != 0 ? 1 : 0;
    }
    return n;
  };
  // All three are inside their stalled sends.
  ASSERT_TRUE(PumpUntil([&] {
    return internet_.Sends("http://site.test/a.htm") == 1 && internet_.Sends("http://site.test/b.htm") == 1 &&
           internet_.Sends("http://site.test/c.htm") == 1;
  }));
  ASSERT_GE(busy(), 3);

  form.FileExit_Click();
  // The stalled sends can only end when the test releases them: the shutdown
  // returned while they were still running.
  busy_at_exit = busy() >= 3;
  EXPECT_TRUE(busy_at_exit);
  EXPECT_THAT(exit_codes_, ElementsAre(0));
  EXPECT_TRUE(form.Closed());
  EXPECT_FALSE(form.IETimer->isActive());
  for (int i = 1; i <= 20; ++i) {
    if (m.Slots.WorkerSlot(i)->ThreadId.load() != 0) {
      EXPECT_EQ(m.Slots.WorkerSlot(i)->ThreadStatus.get(), kThreadExit) << i;
    }
  }
  internet_.ReleaseAll();
}

// A message box runs an event loop of its own, in which the timer goes on
// firing: this sink delivers timer events while its "box" is up.
class ModalBoxSink final : public ErrorSink {
 public:
  void ShowError(const std::string& text) override {
    texts.push_back(text);
    if (auto shown = std::exchange(while_shown, nullptr)) shown();
  }
  std::vector<std::string> texts;
  std::function<void()> while_shown;
};

TEST_F(FormTest, ATickWaitsUntilTheBoxOfTheTickBeforeIsClosed) {
  browser_.AddWindow("http://site.test/one.htm", "One");
  ModalBoxSink boxes;
  FormOptions options = Options();
  options.errors = &boxes;
  VelonixForm& form = MakeForm(std::move(options));
  ASSERT_TRUE(form.Form_Load());
  form.ShowAfterStartUp();
  VelonixModule& m = form.module();
  ASSERT_TRUE(PumpUntil([&] { return m.Menu->Caption(0) == "One"; }));
  // The test delivers the timer's events itself from here on.
  form.IETimer->stop();
  const auto tick = [&] { ASSERT_TRUE(QMetaObject::invokeMethod(form.IETimer, "timeout")); };

  browser_.Faults.FailOn("SetWindowPosition");
  m.OpenPages.PendingUrlIndex = 0;
  const std::int32_t start = m.TickAccumulators[3];
  std::int32_t during_box = -1;
  boxes.while_shown = [&] {
    tick();
    tick();
    during_box = m.TickAccumulators[3];
  };
  tick();

  ASSERT_EQ(boxes.texts.size(), 1u);
  EXPECT_NE(boxes.texts[0].find("in set window position function"), std::string::npos) << boxes.texts[0];
  // The ticks that came while the box was up did nothing: the choice was not
  // carried out a second time behind the box.
  EXPECT_EQ(during_box, start + 250);
  EXPECT_EQ(browser_.Faults.Calls("SetWindowPosition"), 1);
  EXPECT_EQ(m.OpenPages.PendingUrlIndex, -1);
  // Once it is closed, the next tick runs normally.
  tick();
  EXPECT_EQ(m.TickAccumulators[3], start + 500);
}

TEST_F(FormTest, ClosingTheWindowEndsTheProgramAfterTheShutdownSteps) {
  VelonixForm& form = StartedForm();
  form.DisplayVelonix();
  PumpOnce();
  form.close();
  EXPECT_TRUE(form.Closed());
  EXPECT_FALSE(form.IETimer->isActive());
  EXPECT_THAT(exit_codes_, ElementsAre(0));
  // The internet handle was closed.
  const auto calls = internet_.Calls();
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const FakeInternet::Call& call) {
    return call.name == "InternetCloseHandle" && call.handle == form.module().InternetHandle;
  }));
}

}  // namespace
}  // namespace velonix::testing
