/*
 * Keeps a page's controls at fixed places relative to the enclosing tab control. Move, resize and
 * show events each recompute the page's offset, and the controls shift only by the change since
 * the last placement, so repeated events don't add up.
 */
#include "gui/designed_page.h"

#include <QTabWidget>
#include <algorithm>

namespace velonix {

namespace {

// Where the page sits inside the tab control that holds it, (0, 0) without one.
QPoint OffsetInTabControl(const QWidget* page) {
  for (const QWidget* w = page->parentWidget(); w; w = w->parentWidget()) {
    if (const auto* tabs = qobject_cast<const QTabWidget*>(w)) {
      const QPoint at = page->mapTo(tabs, QPoint(0, 0));
      return QPoint(std::max(0, at.x()), std::max(0, at.y()));
    }
  }
  return QPoint(0, 0);
}

}  // namespace

void DesignedPage::SetDesignedControls(std::vector<QWidget*> controls) {
  controls_.assign(controls.begin(), controls.end());
  PlaceControls();
}

void DesignedPage::PlaceControls() {
  const QPoint offset = OffsetInTabControl(this);
  if (offset == placed_offset_) return;
  // If the offset goes from (0, 0) to (2, 25), the controls move by (-2, -25); going back to (0,
  // 0) moves them by (2, 25).
  const QPoint shift = placed_offset_ - offset;
  for (const QPointer<QWidget>& control : controls_) {
    if (control) control->move(control->pos() + shift);
  }
  placed_offset_ = offset;
}

void DesignedPage::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  PlaceControls();
}

void DesignedPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceControls();
}

void DesignedPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  PlaceControls();
}

}  // namespace velonix
