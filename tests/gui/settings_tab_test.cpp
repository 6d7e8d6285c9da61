// The Setting tab: its controls, and the pending-change logic of Ok, Cancel
// and Default as a user meets it.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <functional>
#include <string>
#include <vector>

#include "gui/setting_tab.h"
#include "gui/window_qt_app.h"
#include "settings/live_settings.h"
#include "settings/setting_keys.h"

namespace velonix {
namespace {

// Drives a SettingTab through its real controls and compares three places after each step: what
// the controls show, what LiveSettings holds for the rest of the program, and which hooks were
// called. The fixture's constructor connects the hooks to a log and passes through start-up, so a
// test begins with the built-in values in effect and nothing pending. Edits reach LiveSettings at
// once; Ok makes them the values in effect and calls the hooks, while Cancel goes back to the last
// values in effect. Tests that need other starting values build their own tab.
class SettingTabTest : public ::testing::Test {
 protected:
  SettingTabTest() {
    tab_.SetErrorSink(&errors_);
    tab_.hooks().set_thread_count = [this](int n) {
      calls_.push_back("set_thread_count " + std::to_string(n));
    };
    tab_.hooks().reset_prev_snapshot = [this] { calls_.push_back("reset_prev_snapshot"); };
    // The result is read from save_works_ at the moment of the call, so a test can make saving
    // fail after the fixture is built.
    tab_.hooks().save = [this] {
      calls_.push_back("save");
      return save_works_;
    };
    tab_.hooks().minimize_window = [this] { calls_.push_back("minimize_window"); };
    // As start-up leaves it with nothing stored.
    tab_.BeginStartUp();
    tab_.EndStartUp();
  }

  // Covers the six check boxes. Sliders have no undo value; Cancel takes theirs from the values in
  // effect.
  bool NoUndo() const {
    return !tab_.UndoStartOnPageCompleted && !tab_.UndoFollowRemoteLinks && !tab_.UndoFirstFollowLocalLinks &&
           !tab_.UndoLoadPageContents && !tab_.UndoSaveFilesIntoCache && !tab_.UndoFollowPointer;
  }

  QApplication* app_ = testing::EnsureQtApp();  // before any widget
  LiveSettings live_;
  // Declared after app_ and live_, because members are built in that order: the tab is a widget
  // and takes the live settings in its constructor.
  SettingTab tab_{live_};
  CapturingErrorSink errors_;
  // The hooks write here in the order they are called, so one comparison checks both which ran and
  // in what order.
  std::vector<std::string> calls_;
  bool save_works_ = true;
};

TEST_F(SettingTabTest, ControlsHaveTheirNamesPlacesCaptionsAndRanges) {
  SettingTab fresh(live_);  // as designed, before start-up
  const struct {
    const char* name;
    QRect geometry;
    // Null for sliders, which have no caption. They are neither a label nor a button, so the null
    // is not compared below.
    const char* text;  // label, box or button caption
  } rows[] = {
      {"Thread", {32, 40, 195, 15}, "Concurrent Threads: 5"},
      {"ThreadSlide", {32, 60, 195, 25}, nullptr},
      {"MsecRefresh", {32, 94, 195, 15}, "Msec Refresh: 1500"},
      {"MsecRefreshSlide", {32, 108, 195, 25}, nullptr},
      {"MaxByteFileLabel", {32, 140, 195, 15}, "Max KBytes Files: 100"},
      {"MaxByteFileSlide", {32, 156, 195, 25}, nullptr},
      {"StartOnPageCompleted", {274, 58, 167, 23}, "Start on page completed"},
      {"FollowRemoteLinks", {274, 82, 167, 23}, "Follow remote links"},
      {"FirstFollowLocalLinks", {274, 106, 167, 23}, "First follow local links"},
      {"LoadPageContents", {274, 130, 167, 23}, "Load page contents"},
      {"SaveFilesIntoCache", {274, 154, 167, 23}, "Save files into cache"},
      {"CommandDefault", {68, 200, 81, 25}, "&Default"},
      {"CommandCancel", {202, 200, 81, 25}, "&Cancel"},
      {"CommandOk", {336, 200, 81, 25}, "&Ok"},  // in line with the other two
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Looks the widget up by object name, so the names in the table are checked as well as the
    // places.
    auto* widget = fresh.findChild<QWidget*>(QString::fromLatin1(row.name));
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(widget->geometry(), row.geometry);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
      EXPECT_EQ(label->text().toStdString(), row.text);
      EXPECT_TRUE(label->alignment() & Qt::AlignHCenter);
    } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
      EXPECT_EQ(button->text().toStdString(), row.text);
    }
    // A check box is also an abstract button, so its caption was compared above and only its state
    // is left.
    if (auto* box = qobject_cast<QCheckBox*>(widget)) {
      EXPECT_TRUE(box->isChecked());
    }
  }
  const struct {
    QSlider* slider;
    int minimum, maximum, single, page, tick, value;
  } sliders[] = {
      {fresh.ThreadSlide(), 1, 20, 1, 2, 1, 5},
      {fresh.MsecRefreshSlide(), 200, 3000, 100, 200, 130, 1500},
      {fresh.MaxByteFileSlide(), 100, 1000, 20, 50, 130, 500},
  };
  for (const auto& s : sliders) {
    SCOPED_TRACE(s.slider->objectName().toStdString());
    EXPECT_EQ(s.slider->orientation(), Qt::Horizontal);
    EXPECT_EQ(s.slider->minimum(), s.minimum);
    EXPECT_EQ(s.slider->maximum(), s.maximum);
    EXPECT_EQ(s.slider->singleStep(), s.single);
    EXPECT_EQ(s.slider->pageStep(), s.page);
    EXPECT_EQ(s.slider->tickInterval(), s.tick);
    EXPECT_NE(s.slider->tickPosition(), QSlider::NoTicks);
    EXPECT_EQ(s.slider->value(), s.value);
  }
  EXPECT_FALSE(fresh.CommandCancel()->isEnabled());
  EXPECT_TRUE(fresh.CommandOk()->isEnabled());
  EXPECT_TRUE(fresh.CommandDefault()->isEnabled());
}

TEST_F(SettingTabTest, EveryCaptionFitsItsControl) {
  // The captions carry the slider's number, so the sliders go to their maximum to give the longest
  // texts.
  tab_.ThreadSlide()->setValue(20);
  tab_.MsecRefreshSlide()->setValue(3000);
  tab_.MaxByteFileSlide()->setValue(1000);
  for (QWidget* widget : std::initializer_list<QWidget*>{
           tab_.Thread(), tab_.MsecRefresh(), tab_.MaxByteFileLabel(), tab_.StartOnPageCompleted(),
           tab_.FollowRemoteLinks(), tab_.FirstFollowLocalLinks(), tab_.LoadPageContents(),
           tab_.SaveFilesIntoCache(), tab_.CommandDefault(), tab_.CommandCancel(), tab_.CommandOk()}) {
    EXPECT_LE(widget->sizeHint().width(), widget->width()) << widget->objectName().toStdString();
  }
}

TEST_F(SettingTabTest, StartUpShowsTheBuiltInValuesAndRecordsNothingOfItsOwnWrites) {
  EXPECT_EQ(tab_.ThreadSlide()->value(), 5);
  EXPECT_EQ(tab_.MsecRefreshSlide()->value(), 1250);
  EXPECT_EQ(tab_.MaxByteFileSlide()->value(), 500);
  EXPECT_EQ(tab_.MsecRefresh()->text(), "Msec Refresh: 1250");
  EXPECT_EQ(tab_.MaxByteFileLabel()->text(), "Max KBytes Files: 100");

  // A later start-up with stored values and debug mode's single worker.
  tab_.BeginStartUp();
  EXPECT_TRUE(tab_.StartingUp());
  tab_.SetControlValue(SettingControl::MsecRefreshSlide, 1300);
  tab_.SetControlValue(SettingControl::FollowRemoteLinks, 0);
  tab_.SetControlValue(SettingControl::LoadPageContents, 0);
  // Set on the slider itself and not through SetControlValue; during start-up both ways count as
  // start-up's own writes.
  tab_.ThreadSlide()->setValue(1);
  tab_.EndStartUp();
  EXPECT_FALSE(tab_.StartingUp());
  EXPECT_FALSE(tab_.CommandCancel()->isEnabled());
  EXPECT_TRUE(NoUndo());
  EXPECT_FALSE(tab_.FirstFollowLocalLinks()->isEnabled());
  // Greying the box out does not change its value, so the user's choice is there when the other
  // box is checked again.
  EXPECT_TRUE(tab_.FirstFollowLocalLinks()->isChecked());
  EXPECT_EQ(tab_.Thread()->text(), "Concurrent Threads: 1");
  EXPECT_EQ(tab_.MsecRefresh()->text(), "Msec Refresh: 1300");
  // The live values follow the controls during start-up too, though nothing is recorded for
  // Cancel.
  EXPECT_EQ(live_.ThreadSlide.load(), 1);
  EXPECT_EQ(live_.MsecRefreshSlide.load(), 1300);
  EXPECT_FALSE(live_.FollowRemoteLinks.load());
  EXPECT_FALSE(live_.LoadPageContents.load());

  // The opposite direction: the dependent box must also become available again through start-up,
  // not just be disabled by it.
  tab_.BeginStartUp();
  tab_.SetControlValue(SettingControl::FollowRemoteLinks, 1);
  tab_.EndStartUp();
  EXPECT_TRUE(tab_.FirstFollowLocalLinks()->isEnabled());
  // None of the start-ups may apply, save or minimise anything; those are left to Ok.
  EXPECT_TRUE(calls_.empty());
}

TEST_F(SettingTabTest, MovingASliderTakesEffectAtOnceAndEnablesCancel) {
  // Uses the slider's own step as the keyboard would: 1250 plus a single step of 100 gives 1350.
  tab_.MsecRefreshSlide()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
  EXPECT_EQ(tab_.MsecRefreshSlide()->value(), 1350);
  EXPECT_EQ(live_.MsecRefreshSlide.load(), 1350);  // the tick reads it before any Ok
  EXPECT_EQ(tab_.MsecRefresh()->text(), "Msec Refresh: 1350");
  EXPECT_TRUE(tab_.CommandCancel()->isEnabled());

  // Caption and live value differ in unit: the caption shows 503 / 5 = 100.6 rounded to 101, while
  // the live setting keeps the slider's 503.
  tab_.MaxByteFileSlide()->setValue(503);
  EXPECT_EQ(tab_.MaxByteFileLabel()->text(), "Max KBytes Files: 101");
  EXPECT_EQ(live_.MaxByteFileSlide.load(), 503);
  // A page step is 2 here, so 5 becomes 7.
  tab_.ThreadSlide()->triggerAction(QAbstractSlider::SliderPageStepAdd);
  EXPECT_EQ(tab_.Thread()->text(), "Concurrent Threads: 7");
  EXPECT_EQ(live_.ThreadSlide.load(), 7);
  EXPECT_TRUE(NoUndo());  // sliders record nothing for Cancel

  // Before the first Ok, Cancel goes back to what start-up put in effect.
  tab_.CommandCancel()->click();
  EXPECT_FALSE(tab_.CommandCancel()->isEnabled());
  EXPECT_EQ(tab_.MsecRefreshSlide()->value(), 1250);
  EXPECT_EQ(tab_.MaxByteFileSlide()->value(), 500);
  EXPECT_EQ(tab_.ThreadSlide()->value(), 5);
  EXPECT_EQ(live_.MsecRefreshSlide.load(), 1250);
  EXPECT_EQ(tab_.MsecRefresh()->text(), "Msec Refresh: 1250");
  EXPECT_TRUE(calls_.empty());  // Cancel neither saves nor sets the worker count
}

// After an Ok the values to go back to are that Ok's, held in the Confirmed fields, and no longer
// those of start-up.
TEST_F(SettingTabTest, AfterAnOkCancelReturnsEverySliderToThatOk) {
  tab_.ThreadSlide()->setValue(8);
  tab_.MsecRefreshSlide()->setValue(2000);
  tab_.MaxByteFileSlide()->setValue(300);
  tab_.CommandOk()->click();
  EXPECT_EQ(tab_.ConfirmedThreads, 8);
  EXPECT_EQ(tab_.ConfirmedMsecRefresh, 2000);
  EXPECT_EQ(tab_.ConfirmedMaxByteFile, 300);

  tab_.ThreadSlide()->setValue(3);
  tab_.MsecRefreshSlide()->setValue(700);
  tab_.MaxByteFileSlide()->setValue(900);
  ASSERT_TRUE(tab_.CommandCancel()->isEnabled());
  tab_.CommandCancel()->click();
  EXPECT_EQ(tab_.ThreadSlide()->value(), 8);
  EXPECT_EQ(tab_.MsecRefreshSlide()->value(), 2000);
  EXPECT_EQ(tab_.MaxByteFileSlide()->value(), 300);
  EXPECT_EQ(tab_.Thread()->text(), "Concurrent Threads: 8");
  // 300 on the slider is 300 / 5 = 60 in the caption, so the text was restored along with the
  // position.
  EXPECT_EQ(tab_.MaxByteFileLabel()->text(), "Max KBytes Files: 60");
  EXPECT_EQ(live_.MsecRefreshSlide.load(), 2000);
  EXPECT_FALSE(tab_.CommandCancel()->isEnabled());
  // The flag must be down again when Cancel is done, so that later edits are not taken for part of
  // the restoring.
  EXPECT_FALSE(tab_.RestoringSettings);
}

// The undo value is taken at the first change and then kept: from checked, three clicks leave the
// box unchecked with 1 still recorded, and Cancel checks it. Ok empties the undo value, so the
// next click records anew, this time 0. An empty optional means that nothing is pending for that
// box, which is different from a recorded 0.
TEST_F(SettingTabTest, CancelGivesABoxTheValueFromBeforeItsFirstChange) {
  const struct {
    QCheckBox* box;
    std::optional<std::int16_t>* undo;
    std::atomic<bool>* live;
  } boxes[] = {
      {tab_.StartOnPageCompleted(), &tab_.UndoStartOnPageCompleted, &live_.StartOnPageCompleted},
      {tab_.FollowRemoteLinks(), &tab_.UndoFollowRemoteLinks, &live_.FollowRemoteLinks},
      {tab_.FirstFollowLocalLinks(), &tab_.UndoFirstFollowLocalLinks, &live_.FirstFollowLocalLinks},
      {tab_.LoadPageContents(), &tab_.UndoLoadPageContents, &live_.LoadPageContents},
      {tab_.SaveFilesIntoCache(), &tab_.UndoSaveFilesIntoCache, &live_.SaveFilesIntoCache},
  };
  for (const auto& b : boxes) {
    SCOPED_TRACE(b.box->objectName().toStdString());
    // Unchecked and checked again: Cancel stays enabled and restores "checked".
    b.box->click();
    EXPECT_FALSE(b.live->load());
    EXPECT_EQ(*b.undo, std::optional<std::int16_t>(1));
    EXPECT_TRUE(tab_.CommandCancel()->isEnabled());
    b.box->click();
    EXPECT_TRUE(b.live->load());
    EXPECT_EQ(*b.undo, std::optional<std::int16_t>(1));
    // The box is back where it began, yet Cancel is still available, since it depends on a change
    // having been made and not on a difference in value.
    EXPECT_TRUE(tab_.CommandCancel()->isEnabled());
    b.box->click();  // unchecked once more
    tab_.CommandCancel()->click();
    EXPECT_TRUE(b.box->isChecked());
    EXPECT_TRUE(b.live->load());
    EXPECT_FALSE(b.undo->has_value());
    EXPECT_FALSE(tab_.CommandCancel()->isEnabled());

    // After an Ok with the box unchecked, Cancel brings back "unchecked".
    b.box->click();
    tab_.CommandOk()->click();
    EXPECT_FALSE(b.undo->has_value());
    b.box->click();
    EXPECT_EQ(*b.undo, std::optional<std::int16_t>(0));
    tab_.CommandCancel()->click();
    EXPECT_FALSE(b.box->isChecked());
    EXPECT_FALSE(b.live->load());
    // Puts the box back to checked and confirms it, so the next box starts with nothing pending.
    // For FollowRemoteLinks this is essential: the next box in the table is disabled while it is
    // unchecked, and click() does nothing on a disabled button.
    b.box->setChecked(true);
    tab_.CommandOk()->click();
  }
}

TEST_F(SettingTabTest, FollowRemoteLinksEnablesFirstFollowLocalLinks) {
  tab_.FollowRemoteLinks()->click();
  EXPECT_FALSE(tab_.FirstFollowLocalLinks()->isEnabled());
  EXPECT_TRUE(tab_.FirstFollowLocalLinks()->isChecked());  // kept while disabled
  // The live value keeps the box's state as well; being disabled is not the same as being off.
  EXPECT_TRUE(live_.FirstFollowLocalLinks.load());
  tab_.FollowRemoteLinks()->click();
  EXPECT_TRUE(tab_.FirstFollowLocalLinks()->isEnabled());
  tab_.FollowRemoteLinks()->click();
  ASSERT_FALSE(tab_.FirstFollowLocalLinks()->isEnabled());
  // Cancel must restore the dependent box's availability together with the value of
  // FollowRemoteLinks, or the box would stay grey beside a checked one.
  tab_.CommandCancel()->click();
  EXPECT_TRUE(tab_.FollowRemoteLinks()->isChecked());
  EXPECT_TRUE(tab_.FirstFollowLocalLinks()->isEnabled());

  // Default enables it too.
  tab_.FollowRemoteLinks()->click();
  tab_.CommandDefault()->click();
  EXPECT_TRUE(tab_.FirstFollowLocalLinks()->isEnabled());
}

TEST_F(SettingTabTest, DefaultSetsTheDefaultsAndCancelTakesThemBack) {
  tab_.ThreadSlide()->setValue(12);
  tab_.CommandOk()->click();
  // The Ok above has logged its own calls, which would hide whether Default makes any.
  calls_.clear();
  tab_.ThreadSlide()->setValue(15);
  tab_.MsecRefreshSlide()->setValue(3000);
  tab_.MaxByteFileSlide()->setValue(1000);
  tab_.LoadPageContents()->click();
  tab_.FollowRemoteLinks()->click();

  // Default acts like a set of edits by the user: controls and live values change at once, Cancel
  // is enabled, and the confirmed values stay until Ok.
  tab_.CommandDefault()->click();
  EXPECT_EQ(tab_.ThreadSlide()->value(), 5);
  EXPECT_EQ(tab_.MsecRefreshSlide()->value(), 1250);
  EXPECT_EQ(tab_.MaxByteFileSlide()->value(), 500);
  for (QCheckBox* box : {tab_.StartOnPageCompleted(), tab_.FollowRemoteLinks(), tab_.FirstFollowLocalLinks(),
                         tab_.LoadPageContents(), tab_.SaveFilesIntoCache()}) {
    EXPECT_TRUE(box->isChecked()) << box->objectName().toStdString();
  }
  EXPECT_TRUE(tab_.CommandCancel()->isEnabled());
  EXPECT_EQ(tab_.ConfirmedThreads, 12);  // left as they are
  EXPECT_EQ(live_.ThreadSlide.load(), 5);
  EXPECT_TRUE(live_.LoadPageContents.load());
  EXPECT_TRUE(calls_.empty());  // neither saved nor applied

  // Cancel after Default goes back to the values of the Ok.
  tab_.CommandCancel()->click();
  // Returns to the 12 that was confirmed, not to the 15 that was showing when Default was clicked.
  EXPECT_EQ(tab_.ThreadSlide()->value(), 12);
  EXPECT_EQ(tab_.MsecRefreshSlide()->value(), 1250);
  EXPECT_EQ(tab_.MaxByteFileSlide()->value(), 500);
  EXPECT_TRUE(tab_.LoadPageContents()->isChecked());
  EXPECT_TRUE(tab_.FollowRemoteLinks()->isChecked());
  EXPECT_TRUE(NoUndo());
  EXPECT_FALSE(tab_.CommandCancel()->isEnabled());
  EXPECT_TRUE(calls_.empty());
}

// The values in effect, as the nine controls show them (sliders, then boxes
// 0/1, in the store's order).
std::vector<int> Shown(const SettingTab& tab) {
  std::vector<int> values;
  for (const auto& key : kSettingKeys) values.push_back(tab.ControlValue(key.control));
  return values;
}

// Runs several sequences of edits, Default, Ok and Cancel from the same start and compares the
// nine controls after a last Cancel. The three value sets differ in each slider, so a return to
// the wrong set would show.
TEST_F(SettingTabTest, CancelReturnsEveryControlToTheValuesInEffect) {
  // Start-up puts stored values in effect: 300 / 2000 / 8 and two boxes off.
  const std::vector<int> at_start = {300, 2000, 8, 1, 0, 1, 0, 1, 1};
  const std::vector<int> defaults = {500, 1250, 5, 1, 1, 1, 1, 1, 1};
  const std::vector<int> at_ok = {700, 900, 3, 0, 1, 1, 0, 0, 0};
  const auto change_everything = [](SettingTab& tab) {
    tab.MaxByteFileSlide()->setValue(1000);
    tab.MsecRefreshSlide()->setValue(3000);
    tab.ThreadSlide()->setValue(20);
    // The order of the boxes matters. From the start-up values FollowRemoteLinks is off and the
    // box after it is disabled; clicking the first enables the second, whose click then counts.
    // Where FollowRemoteLinks is already on, its click disables the second box and the next click
    // has no effect.
    for (QCheckBox* box : {tab.StartOnPageCompleted(), tab.FollowRemoteLinks(), tab.FirstFollowLocalLinks(),
                           tab.LoadPageContents(), tab.SaveFilesIntoCache(), tab.FollowPointer()})
      box->click();
  };
  // The vector has to follow kSettingKeys in order and hold a value for each key, as the two are
  // paired by index.
  const auto ok_with = [](SettingTab& tab, const std::vector<int>& values) {
    for (std::size_t i = 0; i < kSettingKeys.size(); ++i)
      tab.SetControlValue(kSettingKeys[i].control, values[i]);
    tab.CommandOk()->click();
  };
  struct Row {
    const char* name;
    std::function<void(SettingTab&)> steps;  // after start-up, before the last Cancel
    std::vector<int> after_cancel;
  };
  const Row rows[] = {
      {"changes before the first Ok", change_everything, at_start},
      {"Default before the first Ok", [](SettingTab& tab) { tab.CommandDefault()->click(); }, at_start},
      {"Default after changes",
       [&](SettingTab& tab) {
         change_everything(tab);
         tab.CommandDefault()->click();
       },
       at_start},
      {"changes after Default",
       [&](SettingTab& tab) {
         tab.CommandDefault()->click();
         change_everything(tab);
       },
       at_start},
      {"changes after an Ok",
       [&](SettingTab& tab) {
         ok_with(tab, at_ok);
         change_everything(tab);
       },
       at_ok},
      {"Default after an Ok",
       [&](SettingTab& tab) {
         ok_with(tab, at_ok);
         tab.CommandDefault()->click();
       },
       at_ok},
      {"a Cancel before",
       [&](SettingTab& tab) {
         change_everything(tab);
         // This Cancel clears what was recorded, so the second round of changes has to record its
         // starting values afresh.
         tab.CommandCancel()->click();
         change_everything(tab);
       },
       at_start},
      {"Default then Ok",
       [&](SettingTab& tab) {
         tab.CommandDefault()->click();
         // Without this Ok, Default is just a pending change. With it the defaults become the
         // values in effect, and the last Cancel returns to them.
         tab.CommandOk()->click();
         change_everything(tab);
       },
       defaults},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own tab and live settings, as an Ok in one row would otherwise move the
    // starting point of the next.
    LiveSettings live;
    SettingTab tab(live);
    tab.BeginStartUp();
    for (std::size_t i = 0; i < kSettingKeys.size(); ++i)
      tab.SetControlValue(kSettingKeys[i].control, at_start[i]);
    tab.EndStartUp();
    // Stops here if start-up did not take the values, since the comparison after Cancel would mean
    // nothing.
    ASSERT_EQ(Shown(tab), at_start);
    row.steps(tab);
    EXPECT_TRUE(tab.CommandCancel()->isEnabled());
    tab.CommandCancel()->click();
    EXPECT_EQ(Shown(tab), row.after_cancel);
    EXPECT_FALSE(tab.CommandCancel()->isEnabled());
    EXPECT_FALSE(tab.RestoringSettings);
    // What the core reads follows the controls.
    EXPECT_EQ(live.MsecRefreshSlide.load(), row.after_cancel[1]);
    // Index 1 is MsecRefresh and index 6 is LoadPageContents in kSettingKeys order; one slider and
    // one box stand for the rest.
    EXPECT_EQ(live.LoadPageContents.load(), row.after_cancel[6] != 0);
    // Holds after each sequence, whichever way the two boxes were last changed, because one box's
    // availability follows the other's state.
    EXPECT_EQ(tab.FirstFollowLocalLinks()->isEnabled(), tab.FollowRemoteLinks()->isChecked());
    EXPECT_EQ(tab.MsecRefresh()->text().toStdString(),
              "Msec Refresh: " + std::to_string(row.after_cancel[1]));
  }
}

TEST_F(SettingTabTest, EveryControlSaysWhatItDoesInPlainWords) {
  const auto controls = tab_.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
  // Three labels, three sliders, six boxes and three buttons. A control added to the tab changes
  // this number and needs a tool tip that passes the checks below.
  EXPECT_EQ(controls.size(), 15);
  for (const QWidget* control : controls) {
    SCOPED_TRACE(control->objectName().toStdString());
    const QString tip = control->toolTip();
    EXPECT_GE(tip.size(), 30);
    EXPECT_TRUE(tip.endsWith('.'));
    // Words a user knows, not the program's names for its controls.
    EXPECT_FALSE(tip.contains(control->objectName()));
    EXPECT_FALSE(tip.contains("Slide") || tip.contains("Command") || tip.contains("Undo"));
  }
  // The tips must say when a change takes effect, which differs by slider: the refresh time at
  // once, the thread count with Ok, the size limit at the next start.
  EXPECT_TRUE(tab_.MsecRefreshSlide()->toolTip().contains("at once"));
  EXPECT_TRUE(tab_.ThreadSlide()->toolTip().contains("Ok"));
  EXPECT_TRUE(tab_.MaxByteFileSlide()->toolTip().contains("next start"));
}

TEST_F(SettingTabTest, OkStandsInLineWithDefaultAndCancel) {
  EXPECT_EQ(tab_.CommandOk()->y(), tab_.CommandDefault()->y());
  EXPECT_EQ(tab_.CommandOk()->y(), tab_.CommandCancel()->y());
  EXPECT_EQ(tab_.CommandOk()->size(), tab_.CommandCancel()->size());
  // Checks equal spacing rather than fixed places: 336 - 202 and 202 - 68 are both 134.
  EXPECT_EQ(tab_.CommandOk()->x() - tab_.CommandCancel()->x(),
            tab_.CommandCancel()->x() - tab_.CommandDefault()->x());
}

TEST_F(SettingTabTest, OkAppliesSavesAndMinimisesInOrderEvenWhenNothingChanged) {
  tab_.CommandOk()->click();
  // The order is part of the contract: the window is minimised last, so that a failed save can
  // still keep it up. The calls are made although no control was touched.
  EXPECT_EQ(calls_, (std::vector<std::string>{"set_thread_count 5", "reset_prev_snapshot", "save",
                                              "minimize_window"}));
  // Ok takes the values from the controls even when they are unchanged since start-up.
  EXPECT_EQ(tab_.ConfirmedThreads, 5);
  EXPECT_EQ(tab_.ConfirmedMsecRefresh, 1250);
  EXPECT_EQ(tab_.ConfirmedMaxByteFile, 500);

  calls_.clear();
  tab_.ThreadSlide()->setValue(9);
  tab_.SaveFilesIntoCache()->click();
  tab_.CommandOk()->click();
  // The count passed on is the slider's value at the time of the click, 9, and the hooks are each
  // called once although two controls changed.
  EXPECT_EQ(calls_, (std::vector<std::string>{"set_thread_count 9", "reset_prev_snapshot", "save",
                                              "minimize_window"}));
  EXPECT_FALSE(tab_.CommandCancel()->isEnabled());
  EXPECT_TRUE(NoUndo());
  EXPECT_TRUE(errors_.Texts().empty());
}

TEST_F(SettingTabTest, OkThatCannotSaveSaysSoAndKeepsTheWindowUp) {
  save_works_ = false;
  tab_.CommandOk()->click();
  // The thread count and the snapshot reset come before the save and are not taken back when it
  // fails; the one call left out is minimize_window.
  EXPECT_EQ(calls_, (std::vector<std::string>{"set_thread_count 5", "reset_prev_snapshot", "save"}));
  EXPECT_EQ(errors_.Texts(),
            std::vector<std::string>{"Error 'The settings could not be saved' in command ok click function"});
}

// A tab with no hooks must still do its own part on Ok: take over the slider values and disable
// Cancel.
TEST_F(SettingTabTest, UnsetHooksAreSkipped) {
  LiveSettings live;
  SettingTab bare(live);
  bare.BeginStartUp();
  bare.EndStartUp();
  bare.ThreadSlide()->setValue(4);
  bare.CommandOk()->click();
  EXPECT_EQ(bare.ConfirmedThreads, 4);
  EXPECT_FALSE(bare.CommandCancel()->isEnabled());
}

}  // namespace
}  // namespace velonix
