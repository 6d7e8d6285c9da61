// UrlMenuQt: the hidden "&Url" menu of open pages, over a QMenu.
//
// Ten actions FileUrlIndex(0..9), design captions "Url0".."Url9" (the core
// clears them before the window is first shown). The core fills captions and
// visibility through UrlMenu; a click on entry i calls the owner's click
// handler with i (the form passes it to VelonixModule::FileUrlIndex_Click).
// PopUpAtMouse raises and activates the owner's main window, then pops the
// menu up at the mouse pointer without blocking. Main thread only; the menu is
// owned by this object (parented to `parent` when given).
//
// The core clears every entry and fills it again at each pass; the actions
// take the outcome once, when the pass has returned to the event loop (or
// when an action is asked for), and only where it differs, so a pass that
// changes nothing costs the menus nothing.
#pragma once

#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <functional>
#include <string>

#include "platform/views.h"

class QAction;
class QWidget;

namespace velonix {

class UrlMenuQt : public UrlMenu {
 public:
  static constexpr int kEntries = 10;

  explicit UrlMenuQt(QWidget* parent = nullptr);
  ~UrlMenuQt() override;
  UrlMenuQt(const UrlMenuQt&) = delete;
  UrlMenuQt& operator=(const UrlMenuQt&) = delete;

  // The window brought to the foreground before the pop-up (not owned).
  void SetMainWindow(QWidget* window) { main_window_ = window; }
  void SetClickHandler(std::function<void(int)> handler) { on_click_ = std::move(handler); }

  [[nodiscard]] QMenu* menu() const {
    Apply();
    return menu_;
  }
  [[nodiscard]] QAction* FileUrlIndex(int index) const;

  // UrlMenu
  [[nodiscard]] std::string Caption(int index) const override;
  void SetCaption(int index, const std::string& caption) override;
  void SetVisible(int index, bool visible) override;
  void PopUpAtMouse() override;

 private:
  void Schedule();
  void Apply() const;

  QPointer<QMenu> menu_;  // may be deleted with its parent first
  bool owns_menu_;
  QWidget* main_window_ = nullptr;
  std::array<QAction*, kEntries> actions_{};
  std::array<std::string, kEntries> captions_{};
  std::array<bool, kEntries> visible_{};
  mutable bool pending_ = false;
  // Cancels a scheduled Apply when this goes (the menu may outlive it).
  QObject context_;
  std::function<void(int)> on_click_;
};

}  // namespace velonix
