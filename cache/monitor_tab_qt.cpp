#include "cache/monitor_tab_qt.h"

#include <QLabel>
#include <QListWidget>
#include <QMetaObject>
#include <QTabWidget>
#include <algorithm>

#include "app/icons_qt.h"

namespace velonix {

namespace {

// Design places are in twips; 15 twips make a pixel.
QRect Twips(int left, int top, int width, int height) {
  return QRect(left / 15, top / 15, width / 15, height / 15);
}

QListWidget* MakeList(QWidget* parent, const char* name, const QRect& place) {
  auto* list = new QListWidget(parent);
  list->setObjectName(QString::fromLatin1(name));
  list->setGeometry(place);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setUniformItemSizes(true);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  return list;
}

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

MonitorTab::MonitorTab(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("MonitorTab"));
  QueueList = MakeList(this, "QueueList", Twips(180, 540, 4575, 1620));

  ArrowDown = new QLabel(this);
  ArrowDown->setObjectName(QStringLiteral("ArrowDown"));
  ArrowDown->setGeometry(Twips(2250, 2100, 480, 480));
  ArrowDown->setAlignment(Qt::AlignCenter);
  ArrowDown->setPixmap(ArrowDownPixmap());

  ThreadList = MakeList(this, "ThreadList", Twips(180, 2490, 4575, 840));
  CachedList = MakeList(this, "CachedList", Twips(4920, 510, 2115, 2400));

  CachedLabel = new QLabel(QStringLiteral("Cached 0 items"), this);
  CachedLabel->setObjectName(QStringLiteral("CachedLabel"));
  CachedLabel->setGeometry(Twips(4920, 3030, 2115, 285));
  CachedLabel->setAlignment(Qt::AlignCenter);
  CachedLabel->setFrameStyle(QFrame::Box | QFrame::Plain);
  CachedLabel->setLineWidth(1);
  CachedLabel->setAutoFillBackground(true);
  QPalette palette = CachedLabel->palette();
  palette.setColor(QPalette::Window, QColor(192, 192, 192));
  CachedLabel->setPalette(palette);

  // The arrow sits between the two left lists; keep it above them if they
  // overlap at small font sizes.
  ArrowDown->raise();
}

void MonitorTab::PlaceControls() {
  const QPoint offset = OffsetInTabControl(this);
  if (offset == placed_offset_) return;
  const QPoint shift = placed_offset_ - offset;
  for (QWidget* control :
       {static_cast<QWidget*>(QueueList), static_cast<QWidget*>(ArrowDown), static_cast<QWidget*>(ThreadList),
        static_cast<QWidget*>(CachedList), static_cast<QWidget*>(CachedLabel)}) {
    control->move(control->pos() + shift);
  }
  placed_offset_ = offset;
}

void MonitorTab::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  PlaceControls();
}

void MonitorTab::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceControls();
}

void MonitorTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  PlaceControls();
}

void MonitorTab::ClearQueueList() { QueueList->clear(); }

void MonitorTab::AddQueueLine(const std::string& line) { QueueList->addItem(QString::fromStdString(line)); }

void MonitorTab::ClearThreadList() { ThreadList->clear(); }

void MonitorTab::AddThreadLine(const std::string& line) { ThreadList->addItem(QString::fromStdString(line)); }

void MonitorTab::PostCachedUpdate(const std::string& label_caption, const std::string& file_name) {
  // Runs on a worker that holds the engine lock: only post, never wait. Posted
  // events to one receiver are delivered in the order they were posted.
  QMetaObject::invokeMethod(
      this,
      [this, caption = QString::fromStdString(label_caption), name = QString::fromStdString(file_name)] {
        ApplyCachedUpdate(caption, name);
      },
      Qt::QueuedConnection);
}

void MonitorTab::ApplyCachedUpdate(const QString& caption, const QString& file_name) {
  if (!caption.isEmpty()) CachedLabel->setText(caption);
  if (file_name.isEmpty()) return;
  CachedList->insertItem(0, file_name);
  while (CachedList->count() > kCachedListLimit) delete CachedList->takeItem(kCachedListLimit);
}

}  // namespace velonix
