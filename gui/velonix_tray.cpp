#include "gui/velonix_tray.h"

#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <atomic>

#include "gui/icons.h"
#include "platform/error_sink.h"

namespace velonix {

namespace {

// Stands for the control's own window in the record; unique per control.
std::uint32_t NextWindowToken() {
  static std::atomic<std::uint32_t> next{0x1000};
  return next.fetch_add(1);
}

// The shell's report number for an activation of the Qt icon, or 0 for none.
long ShellMessageFor(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
    case QSystemTrayIcon::Trigger:
      return WM_LBUTTONUP;
    case QSystemTrayIcon::DoubleClick:
      return WM_LBUTTONDBLCLK;
    case QSystemTrayIcon::Context:
      return WM_RBUTTONUP;
    case QSystemTrayIcon::MiddleClick:
    case QSystemTrayIcon::Unknown:
      break;
  }
  return 0;
}

bool HasDesktop() {
  const QString platform = QGuiApplication::platformName();
  return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

}  // namespace

VelonixTray::VelonixTray(QObject* parent, ErrorSink* errors)
    : QObject(parent), errors_(errors), tray_(new QSystemTrayIcon(this)), window_(NextWindowToken()) {
  try {
    normal_ = VelonixIcon();
    freeze_ = FreezeIcon();
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      const long message = ShellMessageFor(reason);
      if (message != 0) MouseReport(static_cast<double>(message) * kTrayTwipsPerPixel);
    });
    icon_data_ = FillIconData(window_, icon_handle_, tag_.toLatin1().toStdString());
    ShellNotify(NIM_ADD);
  } catch (...) {
    if (errors_) errors_->ShowError(ErrorMessage(CurrentErrorDescription(), "Initialize Tray"));
  }
}

VelonixTray::~VelonixTray() {
  try {
    icon_data_ = DeleteIconData(icon_data_, window_);
    ShellNotify(NIM_DELETE);
  } catch (...) {
    if (errors_) errors_->ShowError(ErrorMessage(CurrentErrorDescription(), "Terminate Tray"));
  }
}

void VelonixTray::setCaption(const QString& caption) {
  tag_ = caption;
  Refresh();
}

void VelonixTray::setIcon(const QString& name) {
  icon_handle_ = name == QLatin1String("Normal") ? kNormalIconHandle : kFreezeIconHandle;
  Refresh();
}

void VelonixTray::Refresh() {
  try {
    icon_data_ = FillIconData(window_, icon_handle_, tag_.toLatin1().toStdString());
    ShellNotify(NIM_MODIFY);
  } catch (...) {
    if (errors_) errors_->ShowError(ErrorMessage(CurrentErrorDescription(), "Refresh Tray"));
  }
}

void VelonixTray::ShellNotify(std::uint32_t message) {
  last_message_ = message;
  if (message == NIM_DELETE) {
    tray_->hide();
    return;
  }
  tray_->setIcon(icon_data_.hIcon == kNormalIconHandle ? normal_ : freeze_);
  SetToolTip();
  // Shown even while the desktop has no notification area yet: Qt docks the
  // icon as soon as one appears (a panel started later). Screenless platforms
  // never get one.
  if (message == NIM_ADD && (available() || HasDesktop())) tray_->show();
}

void VelonixTray::SetToolTip() {
  // The tip ends at its NUL, as the shell reads it.
  QString tip = QString::fromLatin1(icon_data_.szTip.data());
  if (!status_line_.isEmpty()) tip += QStringLiteral(" - ") + status_line_;
  tray_->setToolTip(tip);
}

void VelonixTray::setStatusLine(const QString& line) {
  if (line == status_line_) return;
  status_line_ = line;
  // The record and the shell's message stay as they were: the line is no
  // part of the tip.
  if (last_message_ != NIM_DELETE) SetToolTip();
}

void VelonixTray::ShowNotice(const QString& title, const QString& text) {
  try {
    ++notices_shown_;
    last_notice_ = text;
    tray_->showMessage(title, text, QSystemTrayIcon::Warning, 15000);
  } catch (...) {
    if (errors_) errors_->ShowError(ErrorMessage(CurrentErrorDescription(), "ShowNotice Tray"));
  }
}

void VelonixTray::MouseReport(double x_twips) {
  try {
    Raise(DecodeTrayMouse(x_twips, kTrayTwipsPerPixel));
  } catch (...) {
    if (errors_) errors_->ShowError(ErrorMessage(CurrentErrorDescription(), "MouseMove Tray"));
  }
}

void VelonixTray::Raise(TrayEvent event) {
  switch (event) {
    case TrayEvent::LeftDblClick:
      emit LeftDblClick();
      break;
    case TrayEvent::RightDblClick:
      emit RightDblClick();
      break;
    case TrayEvent::LeftClickUp:
      emit LeftClickUp();
      break;
    case TrayEvent::RightClickUp:
      emit RightClickUp();
      break;
    case TrayEvent::LeftClickDown:
      emit LeftClickDown();
      break;
    case TrayEvent::RightClickDown:
      emit RightClickDown();
      break;
    case TrayEvent::None:
      break;
  }
}

bool VelonixTray::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace velonix
