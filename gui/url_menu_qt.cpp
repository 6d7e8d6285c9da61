/*
 * Keeps the wanted captions and visibility in arrays and copies them to the QMenu's actions later.
 * The setters record a value and call Schedule, which queues a single Apply for the event loop.
 * Whatever hands out an action or shows the menu calls Apply first, so nobody sees a stale entry.
 */
#include "gui/url_menu_qt.h"

#include <QAction>
#include <QCursor>
#include <QMenu>
#include <QTimer>
#include <QWidget>

namespace velonix {

UrlMenuQt::UrlMenuQt(QWidget* parent)
    : menu_(new QMenu(QStringLiteral("&Url"), parent)), owns_menu_(parent == nullptr) {
  menu_->setObjectName(QStringLiteral("FileUrl"));
  for (int i = 0; i < kEntries; ++i) {
    captions_[i] = "Url" + std::to_string(i);
    QAction* action = menu_->addAction(QString::fromStdString(captions_[i]));
    action->setObjectName(QStringLiteral("FileUrlIndex%1").arg(i));
    QObject::connect(action, &QAction::triggered, menu_, [this, i] {
      if (on_click_) on_click_(i);
    });
    actions_[i] = action;
    visible_[i] = true;
  }
  // The menu is never shown in a menu bar, only as a pop-up.
  menu_->menuAction()->setVisible(false);
}

// If the parent has already deleted the menu, its actions went with it and the pointers in
// actions_ must not be touched.
UrlMenuQt::~UrlMenuQt() {
  // The actions' slots capture `this`; cut them before the menu may outlive us.
  if (!menu_) return;
  for (QAction* action : actions_) QObject::disconnect(action, nullptr, menu_, nullptr);
  if (owns_menu_) delete menu_.data();
}

QAction* UrlMenuQt::FileUrlIndex(int index) const {
  Apply();
  return index >= 0 && index < kEntries && menu_ ? actions_[index] : nullptr;
}

void UrlMenuQt::Schedule() {
  if (pending_) return;
  pending_ = true;
  // An Apply called directly before this fires clears pending_, and the timer's own call then does
  // nothing.
  QTimer::singleShot(0, &context_, [this] { Apply(); });
}

void UrlMenuQt::Apply() const {
  if (!pending_) return;
  pending_ = false;
  if (!menu_) return;
  for (int i = 0; i < kEntries; ++i) {
    // A caption "R&D" goes to the action as "R&&D", which Qt draws as "R&D"; captions_ keeps the
    // plain text for Caption.
    QString text = QString::fromStdString(captions_[i]);
    // A title is not a mnemonic: show its "&" as written.
    text.replace(QLatin1Char('&'), QStringLiteral("&&"));
    if (actions_[i]->text() != text) actions_[i]->setText(text);
    if (actions_[i]->isVisible() != visible_[i]) actions_[i]->setVisible(visible_[i]);
  }
}

std::string UrlMenuQt::Caption(int index) const {
  return index >= 0 && index < kEntries ? captions_[index] : std::string();
}

void UrlMenuQt::SetCaption(int index, const std::string& caption) {
  if (index < 0 || index >= kEntries || !menu_) return;
  captions_[index] = caption;
  Schedule();
}

void UrlMenuQt::SetVisible(int index, bool visible) {
  if (index < 0 || index >= kEntries || !menu_) return;
  visible_[index] = visible;
  Schedule();
}

// Changes still waiting for the event loop are applied first, or the menu would open with old
// entries.
void UrlMenuQt::PopUpAtMouse() {
  Apply();
  if (!menu_) return;
  if (main_window_) {
    QWidget* top = main_window_->window();
    top->raise();
    top->activateWindow();
  }
  menu_->popup(QCursor::pos());
}

}  // namespace velonix
