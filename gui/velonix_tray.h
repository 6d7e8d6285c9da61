// VelonixTray: the program's notification-area icon.
//
// Wraps a QSystemTrayIcon. At construction the icon shows the program's
// picture (VelonixIcon) with the tip "Velonix" and is added to the tray; it is
// removed when the control is destroyed. Caption and Icon change the tip and
// the picture. The status line follows the record's tip in the tooltip that
// the desktop shows, after " - "; the record itself carries the caption only.
// ShowNotice raises one desktop notification. Activations of the icon are translated into the shell's mouse
// message numbers, carried as a twips coordinate and run through
// DecodeTrayMouse (tray/tray_record.h), so the event table there is the one
// truth; each decoded report raises one of the six signals. The shell record is
// filled before every add, modify and delete and kept for inspection.
// Main thread only.
#pragma once

#include <QIcon>
#include <QObject>
#include <QString>
#include <cstdint>

#include "tray/tray_record.h"

class QSystemTrayIcon;

namespace velonix {

class ErrorSink;

class VelonixTray : public QObject {
  Q_OBJECT

 public:
  // Icon handles that the record carries for the two pictures.
  static constexpr std::uint32_t kNormalIconHandle = 1;
  static constexpr std::uint32_t kFreezeIconHandle = 2;

  // errors: where unexpected faults are reported (may be null; not owned).
  explicit VelonixTray(QObject* parent = nullptr, ErrorSink* errors = nullptr);
  ~VelonixTray() override;

  // Write-only properties of the control.
  // Tag = caption; refills the record; NIM_MODIFY.
  void setCaption(const QString& caption);
  // "Normal" exactly shows the Normal picture, anything else the Freeze one.
  void setIcon(const QString& name);
  // What is going on, in one line; empty: the tooltip is the tip alone.
  void setStatusLine(const QString& line);
  // One desktop notification (the balloon of the notification area).
  void ShowNotice(const QString& title, const QString& text);

  // Feeds one mouse report (the horizontal coordinate, in twips) to the
  // decoder and raises the decoded event. Public so tests can drive it.
  void MouseReport(double x_twips);

  // --- for inspection ---
  [[nodiscard]] const NotifyIconData& IconData() const { return icon_data_; }
  [[nodiscard]] std::uint32_t LastShellMessage() const { return last_message_; }
  [[nodiscard]] QString Tag() const { return tag_; }
  [[nodiscard]] bool ShowsNormalPicture() const { return icon_handle_ == kNormalIconHandle; }
  [[nodiscard]] QSystemTrayIcon* TrayIcon() const { return tray_; }
  [[nodiscard]] QString StatusLine() const { return status_line_; }
  [[nodiscard]] int NoticesShown() const { return notices_shown_; }
  [[nodiscard]] QString LastNotice() const { return last_notice_; }
  // True when the desktop has a notification area.
  [[nodiscard]] static bool available();

 signals:
  void LeftDblClick();
  void RightDblClick();
  void LeftClickUp();
  void RightClickUp();
  void LeftClickDown();
  void RightClickDown();

 private:
  void Refresh();
  void ShellNotify(std::uint32_t message);
  void SetToolTip();
  void Raise(TrayEvent event);

  ErrorSink* errors_;
  QSystemTrayIcon* tray_;
  QString tag_ = QStringLiteral("Velonix");
  QString status_line_;
  int notices_shown_ = 0;
  QString last_notice_;
  QIcon normal_;
  QIcon freeze_;
  std::uint32_t icon_handle_ = kNormalIconHandle;
  std::uint32_t window_;
  NotifyIconData icon_data_{};
  std::uint32_t last_message_ = NIM_ADD;
};

}  // namespace velonix
