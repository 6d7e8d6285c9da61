#include "gui/error_sink_qt.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

namespace velonix {

ErrorSinkQt::ErrorSinkQt(QObject* owner) : QObject(owner) {}

void ErrorSinkQt::ShowBox(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Critical, QString::fromUtf8(kErrorBoxTitle.data(), kErrorBoxTitle.size()),
                  text, QMessageBox::Ok, parent);
  box.exec();
}

void ErrorSinkQt::Present(const QString& text) {
  if (present_) {
    present_(parent_.data(), text);
  } else {
    ShowBox(parent_.data(), text);
  }
}

void ErrorSinkQt::ShowError(const std::string& text) {
  const QString message = QString::fromStdString(text);
  if (QThread::currentThread() == thread()) {
    Present(message);
    return;
  }
  // A worker: the box belongs to the main thread. Without a running
  // application there is nobody to answer, so the text goes to stderr instead
  // of blocking the worker for good.
  if (QCoreApplication::instance() == nullptr || QCoreApplication::closingDown()) {
    qWarning("%s", text.c_str());
    return;
  }
  std::lock_guard one_at_a_time(worker_boxes_);
  QMetaObject::invokeMethod(
      this, [this, message] { Present(message); }, Qt::BlockingQueuedConnection);
}

}  // namespace velonix
