// SettingTab: the Setting tab page (tab 1 of the main window): three sliders,
// five check boxes and the Ok / Cancel / Default buttons with their
// pending-change logic.
//
// The controls hold the live settings; every change of a control is mirrored
// at once into the LiveSettings given at construction, which the core and the
// workers read. Ok's effects outside the tab go through the hooks the owner
// sets (an unset hook is skipped). Main thread only.
//
// Start-up: BeginStartUp() puts the built-in start values into the controls;
// the program's own writes until EndStartUp() (stored settings, debug mode's
// worker count) record nothing, and EndStartUp() leaves Cancel disabled, no
// Undo value, and "First follow local links" enabled exactly when "Follow
// remote links" is checked.
//
// Cancel puts every control back to the values in effect: those of the last
// Ok, or before the first Ok those start-up left. Default is a change like
// any other: Cancel takes it back.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/error_sink.h"
#include "settings/live_settings.h"
#include "settings/setting_keys.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QSlider;

namespace velonix {

class SettingTab : public QWidget {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void(int)> set_thread_count;  // SetThreadCount with ThreadSlide
    std::function<void()> reset_prev_snapshot;  // PrevPageSnapshot to one empty entry
    std::function<bool()> save;                 // the store's write; false when it failed
    std::function<void()> minimize_window;      // hides the window into the notification area
  };

  explicit SettingTab(LiveSettings& live, QWidget* parent = nullptr);
  ~SettingTab() override;

  Hooks& hooks() { return hooks_; }
  // Where Ok, Cancel and Default report an unexpected error; null drops it.
  void SetErrorSink(ErrorSink* errors) { errors_ = errors; }

  void BeginStartUp();
  void EndStartUp();
  [[nodiscard]] bool StartingUp() const { return starting_up_; }

  // The controls, named as their objectName.
  QLabel* Thread() const { return thread_label_; }
  QSlider* ThreadSlide() const { return thread_slide_; }
  QLabel* MsecRefresh() const { return msec_refresh_label_; }
  QSlider* MsecRefreshSlide() const { return msec_refresh_slide_; }
  QLabel* MaxByteFileLabel() const { return max_byte_file_label_; }
  QSlider* MaxByteFileSlide() const { return max_byte_file_slide_; }
  QCheckBox* StartOnPageCompleted() const { return start_on_page_completed_; }
  QCheckBox* FollowRemoteLinks() const { return follow_remote_links_; }
  QCheckBox* FirstFollowLocalLinks() const { return first_follow_local_links_; }
  QCheckBox* LoadPageContents() const { return load_page_contents_; }
  QCheckBox* SaveFilesIntoCache() const { return save_files_into_cache_; }
  QCheckBox* FollowPointer() const { return follow_pointer_; }
  QPushButton* CommandDefault() const { return command_default_; }
  QPushButton* CommandCancel() const { return command_cancel_; }
  QPushButton* CommandOk() const { return command_ok_; }

  // A check box's value as the store knows it: 1 checked, 0 unchecked.
  static int BoxValue(const QCheckBox* box);
  // The value of a slider, or of a check box as 0/1; setting one runs its
  // handler as a user's change would.
  [[nodiscard]] int ControlValue(SettingControl control) const;
  void SetControlValue(SettingControl control, int value);

  // --- handlers, connected to the controls' signals -------------------------
  void ThreadSlide_Change();
  void MsecRefreshSlide_Change();
  void MaxByteFileSlide_Change();
  void StartOnPageCompleted_Click();
  void FollowRemoteLinks_Click();
  void FirstFollowLocalLinks_Click();
  void LoadPageContents_Click();
  void SaveFilesIntoCache_Click();
  void FollowPointer_Click();
  void CommandOk_Click();
  void CommandCancel_Click();
  void CommandDefault_Click();

  // --- pending-change state -------------------------------------------------
  bool RestoringSettings = false;
  // The slider values in effect: at the end of start-up, then at each Ok
  // (0 only before start-up has ended).
  int ConfirmedThreads = 0;
  int ConfirmedMsecRefresh = 0;
  int ConfirmedMaxByteFile = 0;
  // A box's value before its first change (Default's included) since the
  // last Ok or Cancel; empty while unchanged.
  std::optional<std::int16_t> UndoStartOnPageCompleted;
  std::optional<std::int16_t> UndoFollowRemoteLinks;
  std::optional<std::int16_t> UndoFirstFollowLocalLinks;
  std::optional<std::int16_t> UndoLoadPageContents;
  std::optional<std::int16_t> UndoSaveFilesIntoCache;
  std::optional<std::int16_t> UndoFollowPointer;

 private:
  void BoxChanged(QCheckBox* box, std::optional<std::int16_t>& undo);
  void MirrorSliders();
  void MirrorBoxes();
  void Report(const char* label);

  LiveSettings& live_;
  Hooks hooks_;
  ErrorSink* errors_ = nullptr;
  bool starting_up_ = false;

  QLabel* thread_label_;
  QSlider* thread_slide_;
  QLabel* msec_refresh_label_;
  QSlider* msec_refresh_slide_;
  QLabel* max_byte_file_label_;
  QSlider* max_byte_file_slide_;
  QCheckBox* start_on_page_completed_;
  QCheckBox* follow_remote_links_;
  QCheckBox* first_follow_local_links_;
  QCheckBox* load_page_contents_;
  QCheckBox* save_files_into_cache_;
  QCheckBox* follow_pointer_;
  QPushButton* command_default_;
  QPushButton* command_cancel_;
  QPushButton* command_ok_;
};

}  // namespace velonix
