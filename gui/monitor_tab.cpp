#include "gui/monitor_tab.h"

#include <QLabel>
#include <QListWidget>
#include <QMetaObject>

#include "gui/icons.h"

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

}  // namespace

MonitorTab::MonitorTab(QWidget* parent) : DesignedPage(parent) {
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
  SetDesignedControls({QueueList, ArrowDown, ThreadList, CachedList, CachedLabel});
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
