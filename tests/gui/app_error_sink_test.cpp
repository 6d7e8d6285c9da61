/*
 * Checks which thread shows the box of an ErrorSinkQt and how long ShowError holds its caller. A
 * presenter set by the test takes the place of the real box and notes what it is given. A call
 * from a worker must be handed to the main thread, which pumps events, and may return when the
 * presenter has ended; a call on the main thread must run the presenter before it returns.
 */
#include <gtest/gtest.h>

#include <QThread>
#include <atomic>
#include <thread>

#include "gui/error_sink_qt.h"
#include "gui/window_qt_app.h"

namespace velonix::testing {
namespace {

TEST(ErrorSinkQt, AWorkersBoxIsShownByTheMainThreadAndTheWorkerWaitsForIt) {
  EnsureQtApp();
  ErrorSinkQt sink;
  std::atomic<bool> presenting{false};
  std::atomic<bool> answered{false};
  std::atomic<bool> worker_returned{false};
  QThread* shown_on = nullptr;
  QString shown_text;
  sink.SetPresenter([&](QWidget*, const QString& text) {
    shown_on = QThread::currentThread();
    shown_text = text;
    presenting = true;
    // The user takes a moment to press OK; meanwhile the worker must wait.
    PumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_FALSE(worker_returned.load());
    answered = true;
  });

  bool answered_before_return = false;
  std::thread worker([&] {
    sink.ShowError("Error 'x' in worker function");
    answered_before_return = answered.load();
    worker_returned = true;
  });
  // Pump first, join afterwards: a join here would block the thread that has to show the box.
  ASSERT_TRUE(PumpUntil([&] { return worker_returned.load(); }));
  worker.join();

  EXPECT_EQ(shown_on, QThread::currentThread());
  EXPECT_EQ(shown_text, "Error 'x' in worker function");
  EXPECT_TRUE(answered_before_return);
}

TEST(ErrorSinkQt, TheMainThreadShowsItsOwnBoxAtOnce) {
  EnsureQtApp();
  ErrorSinkQt sink;
  int shown = 0;
  sink.SetPresenter([&](QWidget*, const QString& text) {
    EXPECT_EQ(text, "Error 'y' in form resize function");
    ++shown;
  });
  sink.ShowError("Error 'y' in form resize function");
  EXPECT_EQ(shown, 1);
}

}  // namespace
}  // namespace velonix::testing
