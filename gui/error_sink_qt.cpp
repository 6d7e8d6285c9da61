#include "gui/error_sink_qt.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>

#include "gui/log.h"

namespace velonix {

ErrorSinkQt::ErrorSinkQt(QObject* owner) : QObject(owner) {}

bool ErrorSinkQt::SomeoneCanAnswer() {
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

void ErrorSinkQt::ShowBox(QWidget* parent, const QString& text) {
  // Without a screen nobody could press OK: the text on standard error is all.
  if (!SomeoneCanAnswer()) return;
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
  // Every box is on standard error too, where it outlives the box.
  Log(LogLevel::kError, text);
  const QString message = QString::fromStdString(text);
  if (QThread::currentThread() == thread()) {
    Present(message);
    return;
  }
  // A worker: the box belongs to the main thread. Without a running
  // application there is nobody to answer, so the text goes to stderr instead
  // of blocking the worker for good.
  if (QCoreApplication::instance() == nullptr || QCoreApplication::closingDown()) return;
  std::lock_guard one_at_a_time(worker_boxes_);
  QMetaObject::invokeMethod(
      this, [this, message] { Present(message); }, Qt::BlockingQueuedConnection);
}

}  // namespace velonix
