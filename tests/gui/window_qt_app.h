// The one QApplication of the gui test program, made on first use, and a
// bounded wait that keeps the event loop turning. Any gui test may use these.
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <chrono>
#include <functional>
#include <thread>

namespace velonix::testing {

// The application made by EnsureQtApp; window_qt_app_test.cpp ends it after
// the last test, while Qt's own globals still live, so that Qt releases its
// font caches and leak checkers see a clean end.
inline QApplication* g_test_app = nullptr;

inline QApplication* EnsureQtApp() {
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
  static int argc = 1;
  static char name[] = "velonix_gui_tests";
  static char* argv[] = {name, nullptr};
  g_test_app = new QApplication(argc, argv);
  return g_test_app;
}

// Runs the event loop until `done` is true or `limit` has passed; returns done().
inline bool PumpUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One turn of the event loop: what was posted so far is delivered.
inline void PumpOnce() {
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
}

}  // namespace velonix::testing
