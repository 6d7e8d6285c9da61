// A tab page whose controls stand at their design places, which count from the
// tab control's top-left corner, tab strip included.
//
// Inside a plain QTabWidget a page starts below the strip, so the page shifts
// its designed controls back up and left by its offset in the tab control (the
// main window's tab control lets its pages cover it whole, and nothing moves).
// Main thread only.
#pragma once

#include <QPoint>
#include <QPointer>
#include <QWidget>
#include <vector>

namespace velonix {

class DesignedPage : public QWidget {
 public:
  explicit DesignedPage(QWidget* parent = nullptr) : QWidget(parent) {}

 protected:
  // The controls that keep their design places; call once they are placed.
  void SetDesignedControls(std::vector<QWidget*> controls);

  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void PlaceControls();

  std::vector<QPointer<QWidget>> controls_;
  QPoint placed_offset_{0, 0};
};

}  // namespace velonix
