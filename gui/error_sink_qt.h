// ErrorSinkQt: the program's error box on Qt.
//
// Shows each text in a modal message box with the error icon, the title
// "Error .." and an OK button only, and returns when the user has closed it.
// Each text is written on standard error too (level error); where nobody can
// answer a box (the offscreen and minimal platforms), that is all, and the
// call returns at once.
// Thread-safe: a call from a worker thread is carried out by the thread that
// owns the sink (the main thread), and the worker waits for the answer. The
// core never calls it while holding the engine lock, so the main thread never
// waits on a worker that waits on it. Boxes are shown one at a time.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <mutex>

#include "platform/error_sink.h"

namespace velonix {

class ErrorSinkQt final : public QObject, public ErrorSink {
  Q_OBJECT

 public:
  // Shows a box over `parent` (may be null); for tests, `present` replaces the
  // box and is called on the owning thread with the parent and the text.
  using Presenter = std::function<void(QWidget* parent, const QString& text)>;

  explicit ErrorSinkQt(QObject* owner = nullptr);

  void SetParentWindow(QWidget* parent) { parent_ = parent; }
  void SetPresenter(Presenter present) { present_ = std::move(present); }

  void ShowError(const std::string& text) override;

  // The standard box: error icon, title "Error ..", OK only; nothing where
  // nobody can answer.
  static void ShowBox(QWidget* parent, const QString& text);
  // False on a platform without a screen (offscreen, minimal), where a box
  // would wait for good.
  static bool SomeoneCanAnswer();

 private:
  void Present(const QString& text);

  QPointer<QWidget> parent_;
  Presenter present_;
  std::mutex worker_boxes_;  // one worker's box at a time
};

}  // namespace velonix
