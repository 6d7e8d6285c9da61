// The parts of the window that the core reads or writes, as narrow interfaces:
// the Monitor tab's lists and label, the Url menu of open pages, and the shell
// operations the tick calls. The Qt GUI implements them; tests use the fakes in
// platform/fake/fake_views.h. All methods are called on the main thread unless
// said otherwise.
#pragma once

#include <string>
#include <vector>

namespace velonix {

class MonitorView {
 public:
  virtual ~MonitorView() = default;
  // True while the main window is visible and its tab control shows the Monitor
  // tab (tab 2). Thread-safe: workers ask it too.
  [[nodiscard]] virtual bool MonitorShown() const = 0;
  virtual void ClearQueueList() = 0;
  virtual void AddQueueLine(const std::string& line) = 0;
  virtual void ClearThreadList() = 0;
  virtual void AddThreadLine(const std::string& line) = 0;
  // Called by a worker while it holds the engine lock: hands the update of the
  // cached label (its new caption) and list (a file name to insert at the top,
  // the 251st line dropped; empty = nothing to insert) to the main thread
  // without waiting for it. Updates are applied in the order they were posted.
  virtual void PostCachedUpdate(const std::string& label_caption, const std::string& file_name) = 0;
};

// The window's status lines and the tray's one-line tip. Main thread; called
// only when a figure changed, so an idle program repaints nothing.
class StatusView {
 public:
  virtual ~StatusView() = default;
  virtual void ShowStatus(const std::vector<std::string>& lines, const std::string& tip_line) = 0;
};

// The ten entries FileUrlIndex(0..9) of the hidden "&Url" menu.
class UrlMenu {
 public:
  virtual ~UrlMenu() = default;
  [[nodiscard]] virtual std::string Caption(int index) const = 0;
  virtual void SetCaption(int index, const std::string& caption) = 0;
  virtual void SetVisible(int index, bool visible) = 0;
  // Makes the main window the foreground window, then pops the menu up at the
  // mouse pointer.
  virtual void PopUpAtMouse() = 0;
};

// What the tick asks of the application shell.
class ShellView {
 public:
  virtual ~ShellView() = default;
  // Shows the main window on the Help tab with that page.
  virtual void DisplayWebPage(const std::string& url) = 0;
  virtual void MaximizeMainWindow() = 0;
};

}  // namespace velonix
