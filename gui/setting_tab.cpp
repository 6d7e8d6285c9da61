/*
 * Builds a page of three sliders, six check boxes and three buttons, and keeps the running program
 * in step with them. A changed slider or box runs a handler that copies the controls into the
 * shared LiveSettings and then notes that Cancel has something to take back. Cancel returns the
 * sliders to the Confirmed values and the boxes to their Undo values; Ok makes the present values
 * the new base and calls the owner's hooks. The flags starting_up_ and RestoringSettings tell the
 * box handlers that the program is writing, not the user. BeginStartUp, the writes of stored
 * values and EndStartUp have to run in that order.
 */
#include "gui/setting_tab.h"

#include <QCheckBox>
#include <QFont>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <stdexcept>

namespace velonix {

namespace {

// The tab's layout is given in twips; 15 twips make a pixel at 96 dpi.
constexpr int Px(int twips) { return twips / 15; }

// Takes twips and sets pixels: 480, 600, 2925, 225 becomes left 32, top 40, width 195, height 15.
// The division drops a remainder, so keep new places at multiples of 15, as the present ones are.
void Place(QWidget* widget, int left, int top, int width, int height) {
  widget->setGeometry(Px(left), Px(top), Px(width), Px(height));
}

// The parent owns the slider and deletes it with itself, so the tab's plain pointers need no
// delete. The same holds for the other Make functions.
QSlider* MakeSlider(QWidget* parent, const char* name, int minimum, int maximum, int small_step,
                    int large_step, int tick_every, int value) {
  auto* slider = new QSlider(Qt::Horizontal, parent);
  slider->setObjectName(QString::fromLatin1(name));
  // The range has to come before the value: a new QSlider runs from 0 to 99, and setValue clamps,
  // so a start value of 1500 would end up as 99.
  slider->setRange(minimum, maximum);
  slider->setSingleStep(small_step);
  slider->setPageStep(large_step);
  slider->setTickPosition(QSlider::TicksBelow);
  slider->setTickInterval(tick_every);
  slider->setValue(value);
  return slider;
}

// The label has no text yet; the constructor fills it in once the slider it belongs to has its
// value.
QLabel* MakeLabel(QWidget* parent, const char* name) {
  auto* label = new QLabel(parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  return label;
}

// Each box starts checked, which is also what Default sets. BeginStartUp does not touch the boxes,
// so this is the value a box has when no stored one is written to it.
QCheckBox* MakeBox(QWidget* parent, const char* name, const char* caption) {
  auto* box = new QCheckBox(QString::fromLatin1(caption), parent);
  box->setObjectName(QString::fromLatin1(name));
  box->setChecked(true);
  return box;
}

// An ampersand in the caption makes the next letter the shortcut, so "&Ok" answers to Alt+O.
QPushButton* MakeButton(QWidget* parent, const char* name, const char* caption) {
  auto* button = new QPushButton(QString::fromLatin1(caption), parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

// The slider is passed along with the number because the caption depends on both; the text is
// taken as UTF-8.
QString Caption(SettingControl slider, int value) {
  return QString::fromStdString(SliderCaption(slider, value));
}

}  // namespace

// live is kept as a reference and written on every change, so it has to outlive the tab.
SettingTab::SettingTab(LiveSettings& live, QWidget* parent) : QWidget(parent), live_(live) {
  setObjectName(QStringLiteral("SettingTab"));
  // The places are fixed pixels made for an 8-point face; the desktop's larger
  // default would cut the captions.
  QFont design = font();
  design.setPointSize(8);
  // Child widgets inherit the font, so setting it on the tab covers the labels, boxes and buttons
  // made below.
  setFont(design);

  thread_label_ = MakeLabel(this, "Thread");
  Place(thread_label_, 480, 600, 2925, 225);
  thread_slide_ = MakeSlider(this, "ThreadSlide", 1, 20, 1, 2, 1, 5);
  Place(thread_slide_, 480, 900, 2925, 375);
  msec_refresh_label_ = MakeLabel(this, "MsecRefresh");
  Place(msec_refresh_label_, 480, 1410, 2925, 225);
  // 1500 lasts only until BeginStartUp, which sets 1250.
  msec_refresh_slide_ = MakeSlider(this, "MsecRefreshSlide", 200, 3000, 100, 200, 130, 1500);
  Place(msec_refresh_slide_, 480, 1620, 2925, 375);
  max_byte_file_label_ = MakeLabel(this, "MaxByteFileLabel");
  Place(max_byte_file_label_, 480, 2100, 2925, 225);
  // This slider counts in fifths of the unit its tool tip names: 100 to 1000 here are 20 to 200
  // thousand bytes, and 500 is 100 thousand.
  max_byte_file_slide_ = MakeSlider(this, "MaxByteFileSlide", 100, 1000, 20, 50, 130, 500);
  Place(max_byte_file_slide_, 480, 2340, 2925, 375);

  start_on_page_completed_ = MakeBox(this, "StartOnPageCompleted", "Start on page completed");
  Place(start_on_page_completed_, 4110, 870, 2505, 345);
  follow_remote_links_ = MakeBox(this, "FollowRemoteLinks", "Follow remote links");
  Place(follow_remote_links_, 4110, 1230, 2505, 345);
  first_follow_local_links_ = MakeBox(this, "FirstFollowLocalLinks", "First follow local links");
  Place(first_follow_local_links_, 4110, 1590, 2505, 345);
  load_page_contents_ = MakeBox(this, "LoadPageContents", "Load page contents");
  Place(load_page_contents_, 4110, 1950, 2505, 345);
  save_files_into_cache_ = MakeBox(this, "SaveFilesIntoCache", "Save files into cache");
  Place(save_files_into_cache_, 4110, 2310, 2505, 345);
  follow_pointer_ = MakeBox(this, "FollowPointer", "Follow the pointer");
  Place(follow_pointer_, 4110, 2640, 2505, 345);

  command_default_ = MakeButton(this, "CommandDefault", "&Default");
  Place(command_default_, 1020, 3000, 1215, 375);
  command_cancel_ = MakeButton(this, "CommandCancel", "&Cancel");
  Place(command_cancel_, 3030, 3000, 1215, 375);
  // Nothing has been changed yet, so there is nothing to take back.
  command_cancel_->setEnabled(false);
  command_ok_ = MakeButton(this, "CommandOk", "&Ok");
  // In line with Default and Cancel.
  Place(command_ok_, 5040, 3000, 1215, 375);

  // What each control does, in plain words.
  const QString threads = QStringLiteral(
      "How many pages Velonix loads at the same time (1 to 20). Takes effect when you press Ok.");
  thread_label_->setToolTip(threads);
  thread_slide_->setToolTip(threads);
  const QString refresh = QStringLiteral(
      "How often Velonix looks at the pages open in your browser, in milliseconds (200 to 3000). "
      "Takes effect at once.");
  msec_refresh_label_->setToolTip(refresh);
  msec_refresh_slide_->setToolTip(refresh);
  const QString largest = QStringLiteral(
      "The largest file Velonix loads ahead, in thousands of bytes (20 to 200); larger files are "
      "skipped. Takes effect at the next start.");
  max_byte_file_label_->setToolTip(largest);
  max_byte_file_slide_->setToolTip(largest);
  start_on_page_completed_->setToolTip(
      QStringLiteral("Read a page's links only once the browser has finished loading it."));
  follow_remote_links_->setToolTip(
      QStringLiteral("Also load links that lead to other web sites, not only to the page's own site."));
  first_follow_local_links_->setToolTip(QStringLiteral(
      "Load the links to the page's own site before the others (only while \"Follow remote links\" is on)."));
  load_page_contents_->setToolTip(QStringLiteral(
      "For each page loaded ahead, also load the pictures, scripts and other files it shows."));
  save_files_into_cache_->setToolTip(QStringLiteral(
      "Keep what Velonix loaded ahead when it ends. Off: those files are removed from the cache at exit."));
  follow_pointer_->setToolTip(QStringLiteral(
      "Start loading the link your mouse pointer rests on, or that has the keyboard focus, at once and "
      "before the others, so that it is ready when you click it."));
  command_default_->setToolTip(
      QStringLiteral("Put back the built-in values. Press Ok to keep them, or Cancel to go back."));
  command_cancel_->setToolTip(
      QStringLiteral("Put every setting back to the values in use: those of the last Ok, or of the start."));
  command_ok_->setToolTip(QStringLiteral("Store these settings, put them to use, and hide the window."));

  // The sliders got their values before any handler was connected, so the captions have to be
  // written here once by hand.
  thread_label_->setText(Caption(SettingControl::ThreadSlide, thread_slide_->value()));
  msec_refresh_label_->setText(Caption(SettingControl::MsecRefreshSlide, msec_refresh_slide_->value()));
  max_byte_file_label_->setText(Caption(SettingControl::MaxByteFileSlide, max_byte_file_slide_->value()));
  // Room for the rightmost and lowest control, the Ok button, plus a margin: (5040 + 1215 + 360) /
  // 15 = 441 pixels wide and (3000 + 375 + 240) / 15 = 241 high.
  setMinimumSize(Px(5040 + 1215 + 360), Px(3000 + 375 + 240));
  // For the same reason the shared settings are filled here; until then they do not reflect the
  // controls.
  MirrorSliders();
  MirrorBoxes();

  // Connected last, because a handler mirrors all sliders or all boxes and not just its own: one
  // that ran earlier would read control pointers that are not set yet.
  connect(thread_slide_, &QSlider::valueChanged, this, [this] { ThreadSlide_Change(); });
  connect(msec_refresh_slide_, &QSlider::valueChanged, this, [this] { MsecRefreshSlide_Change(); });
  connect(max_byte_file_slide_, &QSlider::valueChanged, this, [this] { MaxByteFileSlide_Change(); });
  connect(start_on_page_completed_, &QCheckBox::toggled, this, [this] { StartOnPageCompleted_Click(); });
  connect(follow_remote_links_, &QCheckBox::toggled, this, [this] { FollowRemoteLinks_Click(); });
  connect(first_follow_local_links_, &QCheckBox::toggled, this, [this] { FirstFollowLocalLinks_Click(); });
  connect(load_page_contents_, &QCheckBox::toggled, this, [this] { LoadPageContents_Click(); });
  connect(save_files_into_cache_, &QCheckBox::toggled, this, [this] { SaveFilesIntoCache_Click(); });
  connect(follow_pointer_, &QCheckBox::toggled, this, [this] { FollowPointer_Click(); });
  connect(command_ok_, &QPushButton::clicked, this, [this] { CommandOk_Click(); });
  connect(command_cancel_, &QPushButton::clicked, this, [this] { CommandCancel_Click(); });
  connect(command_default_, &QPushButton::clicked, this, [this] { CommandDefault_Click(); });
}

SettingTab::~SettingTab() = default;

int SettingTab::BoxValue(const QCheckBox* box) { return box->isChecked() ? 1 : 0; }

// The switch has no default on purpose of use: with every control listed, a compiler can warn when
// a new SettingControl is added but not handled here.
int SettingTab::ControlValue(SettingControl control) const {
  switch (control) {
    case SettingControl::MaxByteFileSlide:
      return max_byte_file_slide_->value();
    case SettingControl::MsecRefreshSlide:
      return msec_refresh_slide_->value();
    case SettingControl::ThreadSlide:
      return thread_slide_->value();
    case SettingControl::StartOnPageCompleted:
      return BoxValue(start_on_page_completed_);
    case SettingControl::FollowRemoteLinks:
      return BoxValue(follow_remote_links_);
    case SettingControl::FirstFollowLocalLinks:
      return BoxValue(first_follow_local_links_);
    case SettingControl::LoadPageContents:
      return BoxValue(load_page_contents_);
    case SettingControl::SaveFilesIntoCache:
      return BoxValue(save_files_into_cache_);
    case SettingControl::FollowPointer:
      return BoxValue(follow_pointer_);
  }
  // Reached only for a value that matches none of the cases.
  return 0;
}

// Sliders clamp the value to their range, and for a box anything but 0 means checked. Qt signals
// only a real change, so writing the value a control already has runs no handler and mirrors
// nothing.
void SettingTab::SetControlValue(SettingControl control, int value) {
  switch (control) {
    case SettingControl::MaxByteFileSlide:
      return max_byte_file_slide_->setValue(value);
    case SettingControl::MsecRefreshSlide:
      return msec_refresh_slide_->setValue(value);
    case SettingControl::ThreadSlide:
      return thread_slide_->setValue(value);
    case SettingControl::StartOnPageCompleted:
      return start_on_page_completed_->setChecked(value != 0);
    case SettingControl::FollowRemoteLinks:
      return follow_remote_links_->setChecked(value != 0);
    case SettingControl::FirstFollowLocalLinks:
      return first_follow_local_links_->setChecked(value != 0);
    case SettingControl::LoadPageContents:
      return load_page_contents_->setChecked(value != 0);
    case SettingControl::SaveFilesIntoCache:
      return save_files_into_cache_->setChecked(value != 0);
    case SettingControl::FollowPointer:
      return follow_pointer_->setChecked(value != 0);
  }
}

// Copies all three sliders whichever one moved, so the handlers share one routine. The live thread
// value thus changes while the slider is dragged, but the worker count itself is handed over only
// by Ok, through set_thread_count.
void SettingTab::MirrorSliders() {
  live_.ThreadSlide.store(thread_slide_->value());
  live_.MsecRefreshSlide.store(msec_refresh_slide_->value());
  live_.MaxByteFileSlide.store(max_byte_file_slide_->value());
}

// The same for the boxes. A new box needs a line here as well as its handler, or its changes stay
// inside the tab.
void SettingTab::MirrorBoxes() {
  live_.StartOnPageCompleted.store(start_on_page_completed_->isChecked());
  live_.FollowRemoteLinks.store(follow_remote_links_->isChecked());
  live_.FirstFollowLocalLinks.store(first_follow_local_links_->isChecked());
  live_.LoadPageContents.store(load_page_contents_->isChecked());
  live_.SaveFilesIntoCache.store(save_files_into_cache_->isChecked());
  live_.FollowPointer.store(follow_pointer_->isChecked());
}

// Called from catch blocks only, since the description is that of the exception being handled at
// that moment. Without a sink the error is dropped.
void SettingTab::Report(const char* label) {
  if (errors_ != nullptr) errors_->ShowError(ErrorMessage(CurrentErrorDescription(), label));
}

// --- start-up ----------------------------------------------------------------

void SettingTab::BeginStartUp() {
  // Set before the first setValue, because the slider handlers run during these writes and would
  // otherwise enable Cancel.
  starting_up_ = true;
  msec_refresh_slide_->setValue(1250);
  // Written by hand as well as by the handler: a slider that already has the value sends no
  // signal. The thread slider, for one, is built with 5 and set to 5 again below.
  msec_refresh_label_->setText(Caption(SettingControl::MsecRefreshSlide, msec_refresh_slide_->value()));
  RestoringSettings = false;
  max_byte_file_slide_->setValue(500);
  thread_slide_->setValue(5);
  thread_label_->setText(Caption(SettingControl::ThreadSlide, thread_slide_->value()));
  max_byte_file_label_->setText(Caption(SettingControl::MaxByteFileSlide, max_byte_file_slide_->value()));
  // 0 lies below the minimum of each slider (1, 200 and 100), so it can mark "nothing confirmed
  // yet"; CommandCancel_Click skips a slider whose value is 0.
  ConfirmedThreads = 0;
  ConfirmedMsecRefresh = 0;
  ConfirmedMaxByteFile = 0;
  UndoStartOnPageCompleted.reset();
  UndoFollowRemoteLinks.reset();
  UndoFirstFollowLocalLinks.reset();
  UndoLoadPageContents.reset();
  UndoSaveFilesIntoCache.reset();
  UndoFollowPointer.reset();
  command_cancel_->setEnabled(false);
  // Not left to the handlers, which do not run for values that stay the same, so the shared
  // settings match the controls whatever changed above.
  MirrorSliders();
  MirrorBoxes();
}

// Call it after the last start-up write. A value written later counts as a change by the user and
// enables Cancel.
void SettingTab::EndStartUp() {
  starting_up_ = false;
  // What start-up put there is in effect: Cancel comes back to it until an Ok.
  ConfirmedThreads = thread_slide_->value();
  ConfirmedMsecRefresh = msec_refresh_slide_->value();
  ConfirmedMaxByteFile = max_byte_file_slide_->value();
  command_cancel_->setEnabled(false);
  UndoStartOnPageCompleted.reset();
  UndoFollowRemoteLinks.reset();
  UndoFirstFollowLocalLinks.reset();
  UndoLoadPageContents.reset();
  UndoSaveFilesIntoCache.reset();
  UndoFollowPointer.reset();
  // FollowRemoteLinks_Click leaves this alone during start-up, so the enabled state is worked out
  // here from the value that was finally loaded.
  first_follow_local_links_->setEnabled(follow_remote_links_->isChecked());
  MirrorSliders();
  MirrorBoxes();
}

// --- sliders -----------------------------------------------------------------

void SettingTab::ThreadSlide_Change() {
  // Outside the try block and first, so the new value reaches the shared settings even when making
  // the caption fails.
  MirrorSliders();
  try {
    // Only start-up is tested here, not RestoringSettings. Cancel and Default therefore also pass
    // this line when they move a slider, and each sets the button's final state itself afterwards.
    if (!starting_up_) command_cancel_->setEnabled(true);
    thread_label_->setText(Caption(SettingControl::ThreadSlide, thread_slide_->value()));
  } catch (...) {
    // A caption is not worth an error box.
  }
}

// Follows the same path as ThreadSlide_Change. The mirrored value is all that carries a new
// interval out of the tab; no hook passes it on.
void SettingTab::MsecRefreshSlide_Change() {
  MirrorSliders();
  try {
    if (!starting_up_) command_cancel_->setEnabled(true);
    msec_refresh_label_->setText(Caption(SettingControl::MsecRefreshSlide, msec_refresh_slide_->value()));
  } catch (...) {
  }
}

void SettingTab::MaxByteFileSlide_Change() {
  MirrorSliders();
  try {
    if (!starting_up_) command_cancel_->setEnabled(true);
    // The caption gets the raw slider position, 100 to 1000, not thousands of bytes.
    max_byte_file_label_->setText(Caption(SettingControl::MaxByteFileSlide, max_byte_file_slide_->value()));
  } catch (...) {
  }
}

// --- check boxes -------------------------------------------------------------

void SettingTab::BoxChanged(QCheckBox* box, std::optional<std::int16_t>& undo) {
  // Comes before the early return so that values written by start-up, Cancel and Default reach the
  // shared settings too.
  MirrorBoxes();
  // While the program writes, no old value is recorded here; Default does its own recording, and
  // Cancel clears it.
  if (RestoringSettings || starting_up_) return;
  // Only the first change is recorded. A box in effect as checked is unchecked, which stores 1;
  // checked again, it still has 1, and Cancel finds nothing to move. The signal comes after the
  // change, so the old value is the opposite of what the box shows now.
  if (!undo) {
    command_cancel_->setEnabled(true);
    // The value before this change.
    undo = static_cast<std::int16_t>(box->isChecked() ? 0 : 1);
  }
}

void SettingTab::StartOnPageCompleted_Click() {
  BoxChanged(start_on_page_completed_, UndoStartOnPageCompleted);
}

// Does one thing more than the other box handlers: it switches another box on or off. Because of
// the early return, code that sets RestoringSettings or starting_up_ has to set that enabled state
// itself.
void SettingTab::FollowRemoteLinks_Click() {
  BoxChanged(follow_remote_links_, UndoFollowRemoteLinks);
  if (RestoringSettings || starting_up_) return;
  // Local links first only means something while remote links are followed;
  // the box keeps its value while disabled.
  first_follow_local_links_->setEnabled(follow_remote_links_->isChecked());
}

// Disabling the box stops only the user. Cancel, Default and SetControlValue can still change it,
// and this handler then runs as usual.
void SettingTab::FirstFollowLocalLinks_Click() {
  BoxChanged(first_follow_local_links_, UndoFirstFollowLocalLinks);
}

void SettingTab::LoadPageContents_Click() { BoxChanged(load_page_contents_, UndoLoadPageContents); }

void SettingTab::SaveFilesIntoCache_Click() { BoxChanged(save_files_into_cache_, UndoSaveFilesIntoCache); }

void SettingTab::FollowPointer_Click() { BoxChanged(follow_pointer_, UndoFollowPointer); }

// --- buttons -----------------------------------------------------------------

void SettingTab::CommandOk_Click() {
  try {
    // From here on these are the values Cancel goes back to. They are set before the hooks run, so
    // an error further down does not undo them.
    ConfirmedThreads = thread_slide_->value();
    ConfirmedMsecRefresh = msec_refresh_slide_->value();
    ConfirmedMaxByteFile = max_byte_file_slide_->value();
    command_cancel_->setEnabled(false);
    // Also when unchanged: every running worker is asked to stop.
    if (hooks_.set_thread_count) hooks_.set_thread_count(thread_slide_->value());
    // With no old values left, the boxes as they stand become the new base, and the next change of
    // a box records afresh.
    UndoStartOnPageCompleted.reset();
    UndoFollowRemoteLinks.reset();
    UndoFirstFollowLocalLinks.reset();
    UndoLoadPageContents.reset();
    UndoSaveFilesIntoCache.reset();
    UndoFollowPointer.reset();
    UndoFollowPointer.reset();
    // The next watch pass then sees every open page as new and queues its
    // links under the new settings.
    if (hooks_.reset_prev_snapshot) hooks_.reset_prev_snapshot();
    // Turned into an exception so that a failed write takes the same way out as any other error:
    // it is reported and the window is not hidden. The new values are already in use by then.
    if (hooks_.save && !hooks_.save()) throw std::runtime_error("The settings could not be saved");
    if (hooks_.minimize_window) hooks_.minimize_window();
  } catch (...) {
    // The window stays up so that the user sees why.
    Report("command ok click");
  }
}

void SettingTab::CommandCancel_Click() {
  // Keeps the box handlers from treating the writes below as changes by the user; they still
  // mirror each value.
  RestoringSettings = true;
  try {
    // 0 means that start-up has not ended, so there is no value to go back to and the slider stays
    // where it is.
    if (ConfirmedMaxByteFile != 0) max_byte_file_slide_->setValue(ConfirmedMaxByteFile);
    if (ConfirmedMsecRefresh != 0) msec_refresh_slide_->setValue(ConfirmedMsecRefresh);
    if (ConfirmedThreads != 0) thread_slide_->setValue(ConfirmedThreads);
    // A box without a recorded value has not changed since the last Ok or Cancel and is left
    // alone.
    const auto restore = [](QCheckBox* box, std::optional<std::int16_t>& undo) {
      if (!undo) return;
      box->setChecked(*undo != 0);
      undo.reset();
    };
    restore(start_on_page_completed_, UndoStartOnPageCompleted);
    restore(follow_remote_links_, UndoFollowRemoteLinks);
    restore(first_follow_local_links_, UndoFirstFollowLocalLinks);
    restore(load_page_contents_, UndoLoadPageContents);
    restore(save_files_into_cache_, UndoSaveFilesIntoCache);
    restore(follow_pointer_, UndoFollowPointer);
    // FollowRemoteLinks_Click returned early while RestoringSettings was set, so the enabled state
    // is brought in line here, after both boxes have their values.
    first_follow_local_links_->setEnabled(follow_remote_links_->isChecked());
    // Has to follow the slider writes: moving a slider back runs its handler, which enables Cancel
    // again.
    command_cancel_->setEnabled(false);
  } catch (...) {
    Report("command cancel click");
  }
  // Placed after the catch block so that the flag is also cleared when an error was caught. Left
  // set, it would stop later box changes from being recorded.
  RestoringSettings = false;
}

// Only shows the defaults in the controls and mirrors them; storing them is left to Ok. The three
// slider numbers match those in BeginStartUp, so change them together.
void SettingTab::CommandDefault_Click() {
  RestoringSettings = true;
  try {
    // The sliders need no record of their old positions, because the Confirmed values are not
    // touched here.
    max_byte_file_slide_->setValue(500);
    msec_refresh_slide_->setValue(1250);
    thread_slide_->setValue(5);
    // Each box remembers what it had, as a change of the user's would, so
    // that Cancel can take the defaults back.
    const auto check = [](QCheckBox* box, std::optional<std::int16_t>& undo) {
      // Tested before the box is checked, while the old value can still be seen. An unchecked box
      // with nothing recorded stores 0. If the user had just unchecked it, 1 is already recorded
      // and stays, so Cancel returns to the value in effect and not to the last one shown.
      if (!undo && !box->isChecked()) undo = 0;
      box->setChecked(true);
    };
    check(start_on_page_completed_, UndoStartOnPageCompleted);
    check(follow_remote_links_, UndoFollowRemoteLinks);
    check(first_follow_local_links_, UndoFirstFollowLocalLinks);
    check(load_page_contents_, UndoLoadPageContents);
    check(save_files_into_cache_, UndoSaveFilesIntoCache);
    check(follow_pointer_, UndoFollowPointer);
    // "Follow remote links" has just been checked, so this box is always usable now.
    first_follow_local_links_->setEnabled(true);
    // Enabled even if every control already had its default; Cancel then changes nothing and
    // disables itself again.
    command_cancel_->setEnabled(true);
  } catch (...) {
    Report("command default click");
  }
  RestoringSettings = false;
}

}  // namespace velonix
