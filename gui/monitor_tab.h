// MonitorTab: the Monitor tab's page (tab 2 of the main window).
//
// Holds the controls QueueList, ArrowDown, ThreadList, CachedList and
// CachedLabel at their design places (twips / 15 = pixels; objectNames are the
// control names) and implements MonitorView for the core: DisplayMonitor
// rebuilds the two left lists on the main thread; workers hand the cached
// label and list updates over with PostCachedUpdate, which queues them to the
// main thread without waiting, in order (the tab must outlive the workers
// that post to it; updates still queued when it goes are dropped).
// MonitorShown() reads a flag the owner keeps current with SetShown (main
// window visible and tab 2 selected); it is safe from any thread. Everything
// else: main thread only.
//
// The design places count from the top-left corner of the tab control, tab
// strip included: inside a QTabWidget the controls are shifted up and left by
// the page's offset in it, so they sit where the design has them; on its own
// the page uses the places as they are.
#pragma once

#include <QWidget>
#include <atomic>

#include "gui/designed_page.h"
#include "platform/views.h"

class QLabel;
class QListWidget;

namespace velonix {

class MonitorTab : public DesignedPage, public MonitorView {
  Q_OBJECT

 public:
  static constexpr int kCachedListLimit = 250;

  explicit MonitorTab(QWidget* parent = nullptr);

  // The owner's view of whether the tab is in sight.
  void SetShown(bool shown) { shown_.store(shown); }

  // MonitorView
  [[nodiscard]] bool MonitorShown() const override { return shown_.load(); }
  void ClearQueueList() override;
  void AddQueueLine(const std::string& line) override;
  void ClearThreadList() override;
  void AddThreadLine(const std::string& line) override;
  void PostCachedUpdate(const std::string& label_caption, const std::string& file_name) override;

  QListWidget* QueueList;
  QLabel* ArrowDown;
  QListWidget* ThreadList;
  QListWidget* CachedList;
  QLabel* CachedLabel;

 private:
  void ApplyCachedUpdate(const QString& caption, const QString& file_name);

  std::atomic<bool> shown_{false};
};

}  // namespace velonix
