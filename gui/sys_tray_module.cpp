#include "gui/sys_tray_module.h"

#include <QSystemTrayIcon>
#include <QWidget>

#include "platform/error_sink.h"

namespace velonix {

namespace {

void IntoTray(QWidget* window) {
  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    // A hidden window has neither a taskbar button nor a task-list entry.
    window->hide();
    return;
  }
  // No notification area to come back from: keep the taskbar entry.
  if (!window->isVisible()) {
    window->showMinimized();
  } else if (!window->isMinimized()) {
    window->setWindowState((window->windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen)) |
                           Qt::WindowMinimized);
  }
}

void Report(ErrorSink* errors, const char* label) {
  if (errors) errors->ShowError(ErrorMessage(CurrentErrorDescription(), label));
}

}  // namespace

void SystemTrayAdd(QWidget* window, ErrorSink* errors) {
  try {
    if (window) IntoTray(window);
  } catch (...) {
    Report(errors, "SystemTrayAdd");
  }
}

void SystemTrayUpdate(QWidget* window, bool keepShown, ErrorSink* errors) {
  try {
    if (!keepShown && window && window->isVisible()) IntoTray(window);
  } catch (...) {
    Report(errors, "SystemTrayUpdate");
  }
}

void SystemTrayDelete(QWidget* /*window*/, ErrorSink* /*errors*/) {}

}  // namespace velonix
