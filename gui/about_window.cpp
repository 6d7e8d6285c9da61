#include "gui/about_window.h"

#include <QGuiApplication>
#include <QPalette>
#include <QScreen>

namespace velonix {

namespace {

QRect TwipsRect(int left, int top, int width, int height) {
  return QRect(TwipsToPixels(left), TwipsToPixels(top), TwipsToPixels(width), TwipsToPixels(height));
}

}  // namespace

QString AboutWindow::AboutText() {
  return QString::fromUtf8("Velonix\u00ae ") + "Version " + VELONIX_VERSION;
}

AboutWindow::AboutWindow(const QIcon& icon, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
  setObjectName("About");
  setWindowTitle("About Velonix");
  setModal(false);
  setWindowIcon(icon);
  setFixedSize(TwipsToPixels(6390), TwipsToPixels(1530));

  // The desktop's own colours, dark themes included.
  setAutoFillBackground(true);

  QFont bold = font();
  bold.setFamilies({"MS Sans Serif", "DejaVu Sans", "Sans Serif"});
  bold.setPointSizeF(8.25);
  bold.setBold(true);
  setFont(bold);

  picture_ = new QLabel(this);
  picture_->setObjectName("Picture");
  picture_->setGeometry(TwipsRect(240, 450, 480, 480));
  picture_->setFrameShape(QFrame::NoFrame);
  picture_->setPixmap(icon.pixmap(QSize(32, 32)));

  about_velonix_ = new QLabel(AboutText(), this);
  about_velonix_->setObjectName("AboutVelonix");
  about_velonix_->setGeometry(TwipsRect(900, 150, 4065, 495));
  about_velonix_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  // The name stands out in the theme's link colour (blue on a light one),
  // which stays readable on a dark one.
  about_velonix_->setForegroundRole(QPalette::Link);

  about_close_ = new QPushButton("Close", this);
  about_close_->setObjectName("AboutClose");
  about_close_->setGeometry(TwipsRect(5100, 510, 1125, 375));
  connect(about_close_, &QPushButton::clicked, this, &QDialog::close);
}

void AboutWindow::ShowCentred() {
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    move(area.center() - QPoint(width() / 2, height() / 2));
  }
  show();
  raise();
  activateWindow();
}

}  // namespace velonix
