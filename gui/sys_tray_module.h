// SysTrayModule: hiding the main window into the notification area.
//
// On this desktop a hidden window has no taskbar button and no task-list
// entry, so hiding it is what takes the program off the taskbar. Where the
// desktop has no notification area (QSystemTrayIcon::isSystemTrayAvailable()
// is false), hiding would leave the window unreachable: it is left minimised,
// with its taskbar entry, instead. None of these touch the tray icon.
// Main thread only; errors go to `errors` when given.
#pragma once

class QWidget;

namespace velonix {

class ErrorSink;

// Takes the window off the taskbar and hides it (or, without a tray, leaves it
// minimised).
void SystemTrayAdd(QWidget* window, ErrorSink* errors = nullptr);
// keepShown false: as SystemTrayAdd when the window is visible; true: nothing.
void SystemTrayUpdate(QWidget* window, bool keepShown, ErrorSink* errors = nullptr);
// Nothing: the icon goes with the tray control.
void SystemTrayDelete(QWidget* window, ErrorSink* errors = nullptr);

}  // namespace velonix
