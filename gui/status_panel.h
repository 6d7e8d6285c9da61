// StatusPanel: the status lines under the main window's tab control.
//
// Four labels (StatusLine0..3: the browser watched, the pages and links, the
// store, the links dropped) that the engine fills through StatusView when a
// figure changed; the tip line goes on to the tray through the hook. The panel
// keeps its own height, below the tabs' design area, so the tabs' controls
// stay where they are. Main thread only.
#pragma once

#include <QString>
#include <QWidget>
#include <array>
#include <functional>

#include "platform/views.h"

class QLabel;

namespace velonix {

class StatusPanel : public QWidget, public StatusView {
  Q_OBJECT

 public:
  static constexpr int kLines = 4;

  explicit StatusPanel(QWidget* parent = nullptr);

  // Called with each new tip line (the tray's tooltip).
  void SetTipHook(std::function<void(const QString&)> hook) { tip_hook_ = std::move(hook); }

  // StatusView
  void ShowStatus(const std::vector<std::string>& lines, const std::string& tip_line) override;

  [[nodiscard]] QString Line(int i) const;
  [[nodiscard]] QString TipLine() const { return tip_line_; }
  // How many times the lines were drawn anew.
  [[nodiscard]] int Repaints() const { return repaints_; }
  // The height the four lines take, in pixels.
  [[nodiscard]] int PanelHeight() const;

 private:
  std::array<QLabel*, kLines> lines_{};
  QString tip_line_;
  std::function<void(const QString&)> tip_hook_;
  int repaints_ = 0;
};

}  // namespace velonix
