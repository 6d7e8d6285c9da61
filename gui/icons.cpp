/*
 * Draws the program's pictures in code at the size asked for. LandPath and BoltPath return shapes
 * scaled to the picture; DrawVelonixImage paints the globe and then the bolt over it, and MakeIcon
 * gathers such images at several sizes. VelonixSvg writes the same shapes as SVG text through
 * SvgPath, but holds its own copy of the gradients, colours and line widths, so a change to the
 * painted picture has to be repeated there. ArrowDownPixmap stands apart and uses none of these
 * helpers.
 */
#include "gui/icons.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <algorithm>

namespace velonix {

namespace {

// QIcon does not enlarge a pixmap, so the last entry bounds the size at which the icon can be
// shown.
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128};

// The two land masses of a globe centred on c, in units of a tenth of its radius.
QPainterPath LandPath(const QPointF& c, double u) {
  // Offsets grow rightwards and downwards from c. With a radius of 56, u is 5.6, and around (64,
  // 64) the first mass starts at (19.2, 36). Some control points, such as (-5, -9), lie outside
  // the radius of 10 units, so callers clip the result to the sphere.
  QPainterPath land;
  land.moveTo(c + QPointF(-8 * u, -5 * u));
  land.cubicTo(c + QPointF(-5 * u, -9 * u), c + QPointF(-1 * u, -7 * u), c + QPointF(-2 * u, -4 * u));
  land.cubicTo(c + QPointF(-3 * u, -1 * u), c + QPointF(-6 * u, 0), c + QPointF(-5 * u, 3 * u));
  land.cubicTo(c + QPointF(-4 * u, 6 * u), c + QPointF(-8 * u, 5 * u), c + QPointF(-9 * u, 1 * u));
  land.closeSubpath();
  land.moveTo(c + QPointF(2 * u, 1 * u));
  land.cubicTo(c + QPointF(5 * u, -1 * u), c + QPointF(8 * u, 1 * u), c + QPointF(7 * u, 4 * u));
  land.cubicTo(c + QPointF(6 * u, 8 * u), c + QPointF(3 * u, 9 * u), c + QPointF(2 * u, 6 * u));
  land.closeSubpath();
  return land;
}

// A zig-zag from the upper right to the lower left, across a picture of s pixels.
QPainterPath BoltPath(double s) {
  // Corners are fractions of the whole picture, not of the globe: at 128 pixels the bolt runs from
  // (89.6, 2.56) to its lower tip at (28.16, 125.44), past the globe's edge.
  QPainterPath bolt;
  bolt.moveTo(0.70 * s, 0.02 * s);
  bolt.lineTo(0.30 * s, 0.50 * s);
  bolt.lineTo(0.50 * s, 0.52 * s);
  bolt.lineTo(0.22 * s, 0.98 * s);
  bolt.lineTo(0.78 * s, 0.42 * s);
  bolt.lineTo(0.57 * s, 0.40 * s);
  bolt.lineTo(0.86 * s, 0.02 * s);
  bolt.closeSubpath();
  return bolt;
}

void DrawGlobe(QPainter& p, const QRectF& r, bool frozen) {
  const QPointF c = r.center();
  // r has to be square, because the radius comes from its width alone.
  const double rad = r.width() / 2.0;

  // The bright centre sits up and to the left, 0.35 of the radius along each axis. The far edge of
  // the sphere is then about 1.495 radii away, just beyond the gradient's 1.4, and takes the last
  // colour.
  QRadialGradient sea(c + QPointF(-rad * 0.35, -rad * 0.35), rad * 1.4);
  if (frozen) {
    sea.setColorAt(0.0, QColor(196, 204, 214));
    sea.setColorAt(0.6, QColor(128, 140, 156));
    sea.setColorAt(1.0, QColor(84, 92, 104));
  } else {
    sea.setColorAt(0.0, QColor(120, 190, 255));
    sea.setColorAt(0.6, QColor(30, 110, 210));
    sea.setColorAt(1.0, QColor(10, 50, 130));
  }
  p.setPen(Qt::NoPen);
  p.setBrush(sea);
  p.drawEllipse(r);

  // Land masses, clipped to the sphere.
  p.save();
  QPainterPath sphere;
  sphere.addEllipse(r);
  p.setClipPath(sphere);
  p.setBrush(frozen ? QColor(150, 156, 150) : QColor(60, 170, 80));
  p.drawPath(LandPath(c, rad / 10.0));
  // Drops the clip before the outline is drawn; its pen straddles the edge of the sphere and would
  // otherwise lose its outer half.
  p.restore();

  // Meridians and parallels; too fine to help below 22 pixels.
  if (r.width() >= 20) {
    // The limit applies to the globe's width, not the picture's: a 24 pixel picture has a globe of
    // 21 and gets the grid, while a 22 pixel one has 19.25 and does not.
    QColor grid = frozen ? QColor(230, 232, 236, 110) : QColor(220, 240, 255, 120);
    p.setPen(QPen(grid, std::max(1.0, r.width() / 40.0)));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(c.x() - rad * 0.45, r.top(), rad * 0.9, r.height()));
    p.drawLine(QPointF(c.x(), r.top()), QPointF(c.x(), r.bottom()));
    p.drawLine(QPointF(r.left(), c.y()), QPointF(r.right(), c.y()));
    const double dy = rad * 0.5;
    // 0.866 is about the square root of 1 - 0.5 * 0.5, half the chord at half the radius, so both
    // parallels end on the circle.
    const double half = rad * 0.866;
    p.drawLine(QPointF(c.x() - half, c.y() - dy), QPointF(c.x() + half, c.y() - dy));
    p.drawLine(QPointF(c.x() - half, c.y() + dy), QPointF(c.x() + half, c.y() + dy));
  }

  // Drawn last, so it covers the ends of the grid lines and the clipped edge of the land.
  p.setPen(QPen(frozen ? QColor(70, 74, 80) : QColor(8, 36, 96), std::max(1.0, r.width() / 28.0)));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(r);
}

void DrawBolt(QPainter& p, double s, bool frozen) {
  const QPainterPath bolt = BoltPath(s);

  QLinearGradient fill(QPointF(0.3 * s, 0), QPointF(0.7 * s, s));
  if (frozen) {
    fill.setColorAt(0, QColor(200, 200, 200));
    fill.setColorAt(1, QColor(140, 140, 140));
  } else {
    fill.setColorAt(0, QColor(255, 248, 120));
    fill.setColorAt(1, QColor(255, 196, 0));
  }
  p.setBrush(fill);
  // The width is held at one pixel or more: s / 36 is 3.56 at 128 pixels but only 0.44 at 16.
  p.setPen(QPen(frozen ? QColor(60, 60, 60) : QColor(120, 70, 0), std::max(1.0, s / 36.0), Qt::SolidLine,
                Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(bolt);
}

// Qt stores a cubic curve as one curve element and two data elements, while SVG wants a single "C"
// before three points, so the letter is written for the first only. A "Z" goes before each further
// "M" and at the end, which suits only paths whose subpaths are all closed, as they are in
// LandPath and BoltPath.
QString SvgPath(const QPainterPath& path) {
  QString d;
  for (int i = 0; i < path.elementCount(); ++i) {
    const QPainterPath::Element e = path.elementAt(i);
    const QString xy = QStringLiteral("%1 %2 ").arg(e.x, 0, 'f', 2).arg(e.y, 0, 'f', 2);
    if (e.isMoveTo()) {
      if (!d.isEmpty()) d += QStringLiteral("Z ");
      d += QStringLiteral("M ") + xy;
    } else if (e.isLineTo()) {
      d += QStringLiteral("L ") + xy;
    } else if (e.isCurveTo()) {
      d += QStringLiteral("C ") + xy;
    } else {
      d += xy;  // the curve's further points
    }
  }
  return d + QStringLiteral("Z");
}

QIcon MakeIcon(bool frozen) {
  QIcon icon;
  for (int size : kIconSizes) icon.addPixmap(QPixmap::fromImage(DrawVelonixImage(size, frozen)));
  return icon;
}

}  // namespace

QImage DrawVelonixImage(int size, bool frozen) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, so it must be cleared before painting.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size;
  // At 128 pixels the margin is 8 and the globe 112 wide; the floor of 0.5 matters only below 8
  // pixels.
  const double margin = std::max(0.5, s / 16.0);
  DrawGlobe(p, QRectF(margin, margin, s - 2 * margin, s - 2 * margin), frozen);
  DrawBolt(p, s, frozen);
  return image;
}

QString VelonixSvg() {
  // The picture of DrawVelonixImage(128, false), as vectors.
  constexpr double s = 128;
  const double margin = s / 16.0;
  const double rad = (s - 2 * margin) / 2.0;
  const QPointF c(s / 2.0, s / 2.0);
  // QString::number ignores the user's locale, so the decimal sign is a dot, as SVG requires.
  const auto n = [](double v) { return QString::number(v, 'f', 2); };
  QString svg;
  svg += QStringLiteral(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"128\" height=\"128\" "
             "viewBox=\"0 0 128 128\">\n<title>Velonix</title>\n<defs>\n"
             "<radialGradient id=\"sea\" gradientUnits=\"userSpaceOnUse\" cx=\"%1\" cy=\"%2\" r=\"%3\">"
             "<stop offset=\"0\" stop-color=\"#78beff\"/><stop offset=\"0.6\" stop-color=\"#1e6ed2\"/>"
             "<stop offset=\"1\" stop-color=\"#0a3282\"/></radialGradient>\n"
             "<linearGradient id=\"bolt\" gradientUnits=\"userSpaceOnUse\" x1=\"%4\" y1=\"0\" x2=\"%5\" "
             "y2=\"%6\"><stop offset=\"0\" stop-color=\"#fff878\"/>"
             "<stop offset=\"1\" stop-color=\"#ffc400\"/></linearGradient>\n"
             "<clipPath id=\"sphere\"><circle cx=\"%7\" cy=\"%7\" r=\"%8\"/></clipPath>\n</defs>\n")
             .arg(n(c.x() - rad * 0.35), n(c.y() - rad * 0.35), n(rad * 1.4), n(0.3 * s), n(0.7 * s), n(s),
                  n(c.x()), n(rad));
  svg += QStringLiteral("<circle cx=\"%1\" cy=\"%1\" r=\"%2\" fill=\"url(#sea)\"/>\n").arg(n(c.x()), n(rad));
  svg += QStringLiteral("<path clip-path=\"url(#sphere)\" fill=\"#3caa50\" d=\"%1\"/>\n")
             .arg(SvgPath(LandPath(c, rad / 10.0)));
  const double dy = rad * 0.5;
  const double half = rad * 0.866;
  // The first arg call fills %1 to %9 and leaves %10 for the second. The path holds the upright
  // line from (64, 8) to y 120, the level one across, and the parallels at y 36 and 92 from x
  // 15.50 to 112.50. The opacity 0.47 is the painted alpha of 120 out of 255.
  svg += QStringLiteral(
             "<g fill=\"none\" stroke=\"#dcf0ff\" stroke-opacity=\"0.47\" stroke-width=\"%1\">"
             "<ellipse cx=\"%2\" cy=\"%2\" rx=\"%3\" ry=\"%4\"/>"
             "<path d=\"M %2 %5 V %6 M %5 %2 H %6 M %7 %8 H %9 M %7 %10 H %9\"/></g>\n")
             .arg(n(s / 40.0), n(c.x()), n(rad * 0.45), n(rad), n(margin), n(s - margin), n(c.x() - half),
                  n(c.y() - dy), n(c.x() + half))
             .arg(n(c.y() + dy));
  svg += QStringLiteral(
             "<circle cx=\"%1\" cy=\"%1\" r=\"%2\" fill=\"none\" stroke=\"#082460\" "
             "stroke-width=\"%3\"/>\n")
             .arg(n(c.x()), n(rad), n(s / 28.0));
  svg += QStringLiteral(
             "<path fill=\"url(#bolt)\" stroke=\"#784600\" stroke-width=\"%1\" "
             "stroke-linejoin=\"round\" stroke-linecap=\"round\" d=\"%2\"/>\n</svg>\n")
             .arg(n(s / 36.0), SvgPath(BoltPath(s)));
  return svg;
}

QIcon VelonixIcon() {
  // Built on the first call, so a QGuiApplication must exist by then; later calls return a cheap
  // shared copy.
  static const QIcon icon = MakeIcon(false);
  return icon;
}

QIcon FreezeIcon() {
  static const QIcon icon = MakeIcon(true);
  return icon;
}

QPixmap ArrowDownPixmap() {
  QImage image(32, 32, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath arrow;
  // Symmetrical about x = 16: a shaft 10 wide, a head 26 wide and the tip at (16, 30).
  arrow.moveTo(11, 2);
  arrow.lineTo(21, 2);
  arrow.lineTo(21, 15);
  arrow.lineTo(29, 15);
  arrow.lineTo(16, 30);
  arrow.lineTo(3, 15);
  arrow.lineTo(11, 15);
  arrow.closeSubpath();
  QLinearGradient fill(QPointF(0, 0), QPointF(0, 32));
  fill.setColorAt(0, QColor(90, 150, 230));
  fill.setColorAt(1, QColor(0, 60, 160));
  p.setBrush(fill);
  p.setPen(QPen(QColor(0, 30, 90), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(arrow);
  // Painting must be finished before the image is turned into a pixmap.
  p.end();
  return QPixmap::fromImage(image);
}

}  // namespace velonix
