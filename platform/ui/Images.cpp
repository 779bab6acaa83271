// SPDX-License-Identifier: GPL-3.0-or-later
// The program's pictures. Each one is painted once with QPainter into a QImage on whole-pixel
// rectangles, so the 16x16 pictures stay crisp; round shapes and slanted strokes use antialiasing.
#include "platform/ui/Images.h"

#include <QCoreApplication>
#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

#include <optional>

namespace images {
namespace {

// One palette for every picture, close to the classic 256-colour desktop palette.
const QColor kInk(0x1c, 0x24, 0x6c);              // outlines of the blue things
const QColor kPeriwinkle(0x8c, 0x98, 0xf2);       // monitor body
const QColor kPeriwinkleLight(0xbc, 0xc4, 0xfc);  // its lit edge
const QColor kPeriwinkleDark(0x5c, 0x68, 0xcc);   // its shaded edge
const QColor kPaleBlue(0xbc, 0xdc, 0xfc);         // screens, bin
const QColor kPaleBlueDark(0x7c, 0xa4, 0xdc);     // ribs and shading on pale blue
const QColor kMarkBlue(0x24, 0x48, 0xc8);         // the mark on the monitor's screen
const QColor kMidBlue(0x40, 0x64, 0xc8);          // the application icon's rear computer
const QColor kMidBlueLight(0x78, 0x98, 0xe8);
const QColor kMidBlueDark(0x28, 0x40, 0x98);
const QColor kWhite(0xff, 0xff, 0xff);
const QColor kPaperEdge(0x80, 0x88, 0x98);  // outline of a sheet of paper
const QColor kTextLine(0x78, 0x8c, 0xb0);   // grey-blue lines of text
const QColor kCream(0xff, 0xf8, 0xe0);
const QColor kBrown(0x5c, 0x34, 0x14);
const QColor kDarkRed(0x84, 0x00, 0x00);
const QColor kRed(0xff, 0x10, 0x10);
const QColor kRedGlint(0xff, 0xa0, 0x98);
const QColor kPurple(0x90, 0x30, 0xb8);
const QColor kPurpleLight(0xc8, 0x80, 0xe8);
const QColor kPurpleDark(0x50, 0x10, 0x70);
const QColor kWood(0xf0, 0xd0, 0x98);
const QColor kPaleYellow(0xff, 0xfc, 0xc0);
const QColor kCyan(0x10, 0xd8, 0xf0);
const QColor kCyanDark(0x00, 0x80, 0xa0);
const QColor kPink(0xff, 0x80, 0xc8);

// A square image of `size` pixels, filled with `fill` (transparent unless given).
QImage canvas(int size, const QColor& fill = Qt::transparent) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(fill);
  return img;
}

// Fills the rectangle with the outline colour and its inside, one pixel in, with the fill colour.
void box(QPainter& p, const QRect& r, const QColor& outline, const QColor& fill) {
  p.fillRect(r, outline);
  p.fillRect(r.adjusted(1, 1, -1, -1), fill);
}

// Lights the top and left inner edge and shades the bottom and right inner edge of an outlined box.
void bevel(QPainter& p, const QRect& r, const QColor& light, const QColor& dark) {
  const QRect in = r.adjusted(1, 1, -1, -1);
  p.fillRect(QRect(in.left(), in.top(), in.width() - 1, 1), light);
  p.fillRect(QRect(in.left(), in.top(), 1, in.height() - 1), light);
  p.fillRect(QRect(in.left() + 1, in.bottom(), in.width() - 1, 1), dark);
  p.fillRect(QRect(in.right(), in.top() + 1, 1, in.height() - 1), dark);
}

// A sheet of paper with its top-right corner folded down by `fold` pixels.
void sheet(QPainter& p, const QRect& r, int fold, const QColor& edge, const QColor& face,
           const QColor& flap) {
  const QPolygon outline({r.topLeft(), QPoint(r.right() - fold, r.top()),
                          QPoint(r.right(), r.top() + fold), r.bottomRight(), r.bottomLeft()});
  p.setPen(edge);
  p.setBrush(face);
  p.drawPolygon(outline);
  const QPolygon corner({QPoint(r.right() - fold, r.top()),
                         QPoint(r.right() - fold, r.top() + fold),
                         QPoint(r.right(), r.top() + fold)});
  // The flap's own creases are drawn softer than the sheet's edge, or at 16x16 the corner reads
  // as a notch cut out of the sheet.
  p.setPen(flap.darker(125));
  p.setBrush(flap);
  p.drawPolygon(corner);
  p.setPen(edge);
  p.drawLine(QPoint(r.right() - fold, r.top()), QPoint(r.right(), r.top() + fold));
}

QImage drawMonitor() {
  QImage img = canvas(16);
  QPainter p(&img);
  const QRect body(1, 0, 14, 12);
  box(p, body, kInk, kPeriwinkle);
  bevel(p, body, kPeriwinkleLight, kPeriwinkleDark);
  p.fillRect(QRect(3, 2, 10, 8), kWhite);
  p.fillRect(QRect(4, 3, 8, 6), kPaleBlue);
  // The mark: a short slanted glint near the screen's top left.
  p.fillRect(QRect(5, 4, 3, 1), kMarkBlue);
  p.fillRect(QRect(5, 5, 1, 2), kMarkBlue);
  box(p, QRect(6, 12, 4, 1), kInk, kPeriwinkle);
  p.fillRect(QRect(7, 12, 2, 1), kPeriwinkleDark);
  const QRect base(2, 13, 12, 3);
  box(p, base, kInk, kPeriwinkle);
  for (int x : {4, 7, 10}) p.fillRect(QRect(x, 14, 2, 1), kWhite);
  return img;
}

QImage drawSelectedTile() {
  QImage img = canvas(16, kCream);
  QPainter p(&img);
  p.fillRect(QRect(0, 15, 16, 1), kBrown);
  p.fillRect(QRect(15, 0, 1, 16), kBrown);
  p.fillRect(QRect(0, 0, 15, 3), kDarkRed);
  // Two lamps stacked in one frame on the right half.
  p.fillRect(QRect(9, 4, 5, 9), kDarkRed);
  for (int y : {5, 9}) {
    p.fillRect(QRect(10, y, 3, 3), kRed);
    p.fillRect(QRect(10, y, 1, 1), kRedGlint);
  }
  return img;
}

QImage drawViewPage() {
  QImage img = canvas(16);
  QPainter p(&img);
  sheet(p, QRect(1, 0, 11, 15), 3, kPaperEdge, kWhite, QColor(0xe0, 0xe4, 0xec));
  for (auto [y, w] : {std::pair{3, 6}, {5, 8}, {7, 7}, {9, 5}, {11, 4}, {13, 3}})
    p.fillRect(QRect(3, y, w, 1), kTextLine);
  // The pen lies along the diagonal x + y = 21, nib at the lower left.
  for (int x = 9; x <= 15; ++x) {
    const int y = 21 - x;
    p.fillRect(QRect(x, y, 1, 1), kPurple);
    p.fillRect(QRect(x - 1, y, 1, 1), kPurpleLight);
    p.fillRect(QRect(x, y + 1, 1, 1), kPurpleDark);
  }
  p.fillRect(QRect(15, 5, 1, 1), kPurpleDark);  // cap
  p.fillRect(QRect(8, 13, 1, 1), kWood);
  p.fillRect(QRect(7, 13, 1, 1), kWood);
  p.fillRect(QRect(8, 14, 1, 1), kWood);
  p.fillRect(QRect(7, 14, 1, 1), kPurpleDark);  // nib
  return img;
}

QImage drawWasteBin() {
  QImage img = canvas(16);
  QPainter p(&img);
  // Body: a trapezoid narrowing towards the floor.
  const QPolygon body({QPoint(3, 4), QPoint(12, 4), QPoint(11, 15), QPoint(4, 15)});
  p.setPen(kInk);
  p.setBrush(kPaleBlue);
  p.drawPolygon(body);
  for (int x : {6, 9}) p.fillRect(QRect(x, 6, 1, 8), kPaleBlueDark);
  p.fillRect(QRect(4, 5, 1, 2), kWhite);
  box(p, QRect(1, 2, 14, 3), kInk, kWhite);
  box(p, QRect(6, 0, 4, 3), kInk, kWhite);
  p.fillRect(QRect(7, 2, 2, 1), kWhite);
  return img;
}

// A desktop computer on a 32-unit grid: outlined monitor with a framed screen and a lower bezel
// two pixels deep, a neck and a base.
void computer(QPainter& p, const QRect& monitor, const QColor& body, const QColor& light,
              const QColor& dark, const QColor& screen) {
  const int cx = monitor.center().x();
  box(p, QRect(cx - 1, monitor.bottom() + 1, 4, 2), kInk, dark);
  box(p, QRect(monitor.left() + 2, monitor.bottom() + 3, monitor.width() - 4, 3), kInk, body);
  p.fillRect(QRect(monitor.left() + 3, monitor.bottom() + 4, monitor.width() - 7, 1), light);
  box(p, monitor, kInk, body);
  bevel(p, monitor, light, dark);
  const QRect glass = monitor.adjusted(2, 2, -2, -3);
  box(p, glass, dark, screen);
  p.fillRect(QRect(glass.left() + 1, glass.top() + 1, glass.width() / 2, 1), kWhite);
}

// The application icon on a 32-unit grid; the painter may be scaled to draw it larger.
void paintApplicationIcon(QPainter& p) {
  // The cable runs from under the rear computer's base to under the front one's.
  QPainterPath cable;
  cable.moveTo(4, 16);
  cable.lineTo(4, 26);
  cable.quadTo(4, 30, 8, 30);
  cable.lineTo(14, 30);
  p.setRenderHint(QPainter::Antialiasing, true);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(kCyanDark, 4, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
  p.drawPath(cable);
  p.setPen(QPen(kCyan, 2, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin));
  p.drawPath(cable);
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);

  const QRect rear(0, 0, 16, 12);
  computer(p, rear, kMidBlue, kMidBlueLight, kMidBlueDark, kPaleBlue);
  p.fillRect(QRect(rear.right() - 4, rear.bottom() - 2, 2, 2), kPink);

  computer(p, QRect(8, 12, 16, 14), kPeriwinkle, kPeriwinkleLight, kPeriwinkleDark, kPaleYellow);
  const QRect panel(25, 11, 7, 21);
  box(p, panel, kInk, kPeriwinkle);
  bevel(p, panel, kPeriwinkleLight, kPeriwinkleDark);
  for (int row = 0; row < 5; ++row)
    for (int col = 0; col < 2; ++col) p.fillRect(QRect(26 + col * 3, 13 + row * 3, 2, 2), kWhite);
}

// The application icon redrawn for 16x16, where the 32-unit drawing would blur into a smudge.
void paintSmallApplicationIcon(QPainter& p) {
  p.fillRect(QRect(1, 9, 2, 6), kCyan);
  p.fillRect(QRect(1, 13, 6, 2), kCyan);
  const QRect rear(0, 0, 9, 8);
  box(p, rear, kInk, kMidBlue);
  p.fillRect(QRect(2, 2, 5, 3), kPaleBlue);
  p.fillRect(QRect(6, 6, 1, 1), kPink);
  p.fillRect(QRect(3, 8, 3, 1), kInk);
  const QRect front(4, 6, 8, 7);
  box(p, front, kInk, kPeriwinkle);
  p.fillRect(QRect(5, 7, 6, 4), kPaleYellow);
  p.fillRect(QRect(6, 13, 4, 2), kInk);
  const QRect panel(12, 5, 4, 11);
  box(p, panel, kInk, kPeriwinkle);
  for (int y : {7, 9, 11, 13}) p.fillRect(QRect(13, y, 2, 1), kWhite);
}

QImage drawApplicationIcon(int size) {
  QImage img = canvas(size);
  QPainter p(&img);
  if (size <= 16) {
    p.scale(size / 16.0, size / 16.0);
    paintSmallApplicationIcon(p);
    return img;
  }
  if (size == 32) {
    paintApplicationIcon(p);
    return img;
  }
  // Other sizes: paint crisp at a whole multiple of the grid, then scale smoothly, which keeps the
  // edges even instead of smearing half-pixel rectangles.
  const int factor = (size + 31) / 32;
  QImage big = canvas(32 * factor);
  {
    QPainter bp(&big);
    bp.scale(factor, factor);
    paintApplicationIcon(bp);
  }
  p.drawImage(0, 0, big.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
  return img;
}

QImage drawViewDialogIcon() {
  QImage img = canvas(32);
  QPainter p(&img);
  sheet(p, QRect(3, 1, 20, 29), 6, kPaperEdge, kWhite, QColor(0xe0, 0xe4, 0xec));
  // Configuration lines: a short key, then a longer value.
  for (auto [y, key, value] : {std::tuple{5, 3, 8},
                               {8, 4, 10},
                               {11, 3, 12},
                               {14, 5, 9},
                               {17, 3, 11},
                               {20, 4, 7},
                               {23, 3, 10},
                               {26, 5, 8}}) {
    p.fillRect(QRect(6, y, key, 2), kMarkBlue);
    p.fillRect(QRect(7 + key, y, value, 2), kTextLine);
  }

  p.setRenderHint(QPainter::Antialiasing, true);
  const QPointF centre(18.5, 16.5);
  const double radius = 7.5;
  // Handle first, so the rim covers its inner end.
  p.setPen(QPen(kPurpleDark, 5, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(23.5, 21.5), QPointF(29.5, 27.5));
  p.setPen(QPen(kPurple, 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(24, 22), QPointF(29.5, 27.5));
  // The lens shows an enlarged line of the text below it.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0xe4, 0xf0, 0xff));
  p.drawEllipse(centre, radius, radius);
  p.save();
  QPainterPath lens;
  lens.addEllipse(centre, radius, radius);
  p.setClipPath(lens);
  p.fillRect(QRectF(10, 13, 5, 4), kMarkBlue);
  p.fillRect(QRectF(16.5, 13, 12, 4), kTextLine);
  p.fillRect(QRectF(10, 19.5, 4, 3), kMarkBlue);
  p.fillRect(QRectF(15.5, 19.5, 12, 3), kTextLine);
  p.restore();
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(kInk, 3));
  p.drawEllipse(centre, radius, radius);
  p.setPen(QPen(kPeriwinkle, 1.5));
  p.drawEllipse(centre, radius, radius);
  p.setPen(QPen(kWhite, 1.5, Qt::SolidLine, Qt::RoundCap));
  p.drawArc(QRectF(centre.x() - 4.5, centre.y() - 4.5, 9, 9), 100 * 16, 60 * 16);
  return img;
}

// The application icon in every size it is drawn at.
QIcon drawApplicationIconSizes() {
  QIcon icon;
  for (int size : {16, 32, 48}) icon.addPixmap(QPixmap::fromImage(drawApplicationIcon(size)));
  return icon;
}

// An icon whose pictures are drawn when something first asks for them, and that from then on
// answers as the icon of those pictures does. Setting it as the window icon draws nothing: the
// platforms that show window icons ask for them when they need them, those that show none never.
class DrawnOnRequest final : public QIconEngine {
 public:
  explicit DrawnOnRequest(QIcon (*draw)()) : draw_(draw) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // QIcon::paint has already fitted `rect` to actualSize(), which the centring keeps as it is.
    drawn().paint(painter, rect, Qt::AlignCenter, mode, state);
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    // The size of the picture pixmap() gives, which is the drawn icon's engine's answer; asking
    // the drawn QIcon instead would apply the screen's scale a second time.
    return pixmap(size, mode, state).size();
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    // A ratio of 1 hands `size` to the drawn icon's engine unchanged.
    return drawn().pixmap(size, 1.0, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                       qreal scale) override {
    // QIcon asks for `size` device pixels at `scale`; the drawn icon is asked for the same.
    if (scale <= 1.0) return pixmap(size, mode, state);
    return drawn().pixmap(size / scale, scale, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return drawn().availableSizes(mode, state);
  }
  void addPixmap(const QPixmap& picture, QIcon::Mode mode, QIcon::State state) override {
    drawn().addPixmap(picture, mode, state);
  }
  void addFile(const QString& fileName, const QSize& size, QIcon::Mode mode,
               QIcon::State state) override {
    drawn().addFile(fileName, size, mode, state);
  }
  bool isNull() override { return false; }  // every drawing has pictures
  QIconEngine* clone() const override { return new DrawnOnRequest(*this); }

 private:
  DrawnOnRequest(const DrawnOnRequest&) = default;

  QIcon& drawn() {
    if (!drawn_) drawn_ = draw_();
    return *drawn_;
  }

  QIcon (*draw_)();
  std::optional<QIcon> drawn_;
};

// Pictures are made on first use, after the application object exists, and dropped when it goes,
// so no pixmap outlives it and a later application object gets fresh ones.
struct Cache {
  std::optional<QPixmap> monitor, tile, page, bin;
  std::optional<QIcon> application, viewDialog;
};

Cache* cacheSlot = nullptr;

void dropCache() {
  delete cacheSlot;
  cacheSlot = nullptr;
}

Cache& cache() {
  if (!cacheSlot) {
    cacheSlot = new Cache;
    qAddPostRoutine(dropCache);
  }
  return *cacheSlot;
}

// Returns the cached pixmap in `slot`, drawing it with `draw` the first time.
const QPixmap& cachedPixmap(std::optional<QPixmap>& slot, QImage (*draw)()) {
  if (!slot) slot = QPixmap::fromImage(draw());
  return *slot;
}

}  // namespace

QPixmap configurationMarker() {
  return cachedPixmap(cache().monitor, drawMonitor);
}
QPixmap selectedMarker() {
  return cachedPixmap(cache().tile, drawSelectedTile);
}
QPixmap viewPage() {
  return cachedPixmap(cache().page, drawViewPage);
}
QPixmap wasteBin() {
  return cachedPixmap(cache().bin, drawWasteBin);
}

QIcon applicationIcon() {
  auto& slot = cache().application;
  if (!slot) slot = QIcon(new DrawnOnRequest(drawApplicationIconSizes));
  return *slot;
}

QIcon viewDialogIcon() {
  auto& slot = cache().viewDialog;
  if (!slot) slot = QIcon(QPixmap::fromImage(drawViewDialogIcon()));
  return *slot;
}

}  // namespace images
