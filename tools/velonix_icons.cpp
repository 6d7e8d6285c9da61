// Renders the program's icon into an icon-theme tree for installing:
//   velonix_icons OUT   writes OUT/hicolor/<n>x<n>/apps/velonix.png for each
//                       size and OUT/hicolor/scalable/apps/velonix.svg
// The pictures are the ones the program draws for itself (gui/icons.cpp),
// so the desktop's icon and the tray's are the same.
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <cstdio>

#include "gui/icons.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  // Drawing needs no screen.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString out = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/hicolor");
  for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QString folder = QStringLiteral("%1/%2x%2/apps").arg(out).arg(size);
    if (!QDir().mkpath(folder) ||
        !velonix::DrawVelonixImage(size, false).save(folder + QStringLiteral("/velonix.png"), "PNG")) {
      std::fprintf(stderr, "velonix_icons: cannot write %s/velonix.png\n", folder.toLocal8Bit().constData());
      return 1;
    }
  }
  const QString scalable = out + QStringLiteral("/scalable/apps");
  QFile svg(scalable + QStringLiteral("/velonix.svg"));
  if (!QDir().mkpath(scalable) || !svg.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
      svg.write(velonix::VelonixSvg().toUtf8()) < 0) {
    std::fprintf(stderr, "velonix_icons: cannot write %s\n", svg.fileName().toLocal8Bit().constData());
    return 1;
  }
  return 0;
}
