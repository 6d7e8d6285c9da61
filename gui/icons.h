// The program's pictures, drawn with QPainter (no image files to ship; the
// installed icon files are rendered from these at build time): the globe
// crossed by a yellow lightning bolt, its dimmed Freeze twin with a grey bolt,
// and the Monitor tab's 32 x 32 downward arrow. Each icon holds pixmaps drawn
// for 16, 22, 24, 32, 48, 64 and 128 pixels. Main thread (or any thread with a
// QGuiApplication, for QPixmap).
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

namespace velonix {

QIcon VelonixIcon();
QIcon FreezeIcon();
QPixmap ArrowDownPixmap();

// One picture at `size` pixels; frozen selects the dimmed colours.
QImage DrawVelonixImage(int size, bool frozen);
// The program's icon as an SVG document (the picture of DrawVelonixImage at
// 128 pixels), for the desktop's icon theme.
QString VelonixSvg();

}  // namespace velonix
