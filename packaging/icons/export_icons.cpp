// SPDX-License-Identifier: GPL-3.0-or-later
// The application icon exactly as the window draws it (platform/ui/Images.cpp), for the desktop's
// icon theme. Run at build time, so the menu shows the very pictures of the window's title bar.
//
//   lanvane_export_icons DIRECTORY SIZE...   writes DIRECTORY/lanvane-SIZE.png for each size the
//                                            window's icon is drawn at (16, 32, 48)
//   lanvane_export_icons --compare FILE.png  checks that a picture of the icon (the scalable SVG,
//                                            rendered) matches the window's drawing of its size
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>
#include <cstdio>
#include <cstdlib>

#include "platform/ui/Images.h"

namespace {

// The window's drawing at `size`, or a null image when the icon is not drawn at that size: a
// scaled stand-in would not be the window's icon.
QImage drawn(const QIcon& icon, int size) {
  if (!icon.availableSizes().contains(QSize(size, size))) return {};
  const QImage image = icon.pixmap(QSize(size, size)).toImage();
  return image.size() == QSize(size, size) ? image.convertToFormat(QImage::Format_ARGB32)
                                           : QImage();
}

int exportIcons(const QIcon& icon, const QString& directory, char** sizes, int count) {
  for (int i = 0; i < count; ++i) {
    const QImage image = drawn(icon, std::atoi(sizes[i]));
    if (image.isNull()) {
      std::fprintf(stderr, "lanvane_export_icons: the icon is not drawn at size %s\n", sizes[i]);
      return 1;
    }
    const QString path = QStringLiteral("%1/lanvane-%2.png").arg(directory).arg(image.width());
    if (!image.save(path, "PNG")) {
      std::fprintf(stderr, "lanvane_export_icons: cannot write %s\n", qPrintable(path));
      return 1;
    }
  }
  return 0;
}

// Edges of round and slanted strokes are antialiased differently by each renderer, so a pixel
// counts as different only when a channel is far off, and a few such pixels are allowed.
int compareIcon(const QIcon& icon, const QString& path) {
  const QImage picture = QImage(path).convertToFormat(QImage::Format_ARGB32);
  if (picture.isNull() || picture.width() != picture.height()) {
    std::fprintf(stderr, "lanvane_export_icons: %s is no square picture\n", qPrintable(path));
    return 1;
  }
  const QImage reference = drawn(icon, picture.width());
  if (reference.isNull()) {
    std::fprintf(stderr, "lanvane_export_icons: the icon is not drawn at size %d\n",
                 picture.width());
    return 1;
  }
  constexpr int kFarOff = 64;
  int different = 0;
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      const QRgb a = picture.pixel(x, y);
      const QRgb b = reference.pixel(x, y);
      if (std::abs(qRed(a) - qRed(b)) > kFarOff || std::abs(qGreen(a) - qGreen(b)) > kFarOff ||
          std::abs(qBlue(a) - qBlue(b)) > kFarOff || std::abs(qAlpha(a) - qAlpha(b)) > kFarOff) {
        ++different;
      }
    }
  }
  const int allowed = picture.width() * picture.height() / 50;
  std::printf("%s: %d of %d pixels differ from the window's icon (%d allowed)\n", qPrintable(path),
              different, picture.width() * picture.height(), allowed);
  return different <= allowed ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(
        "usage: lanvane_export_icons DIRECTORY SIZE...\n"
        "       lanvane_export_icons --compare FILE.png\n",
        stderr);
    return 2;
  }
  // No display is needed to draw into images; the offscreen platform makes that explicit.
  char program[] = "lanvane_export_icons";
  char platformOption[] = "-platform";
  char platform[] = "offscreen";
  char* appArgv[] = {program, platformOption, platform, nullptr};
  int appArgc = 3;
  QGuiApplication app(appArgc, appArgv);

  const QIcon icon = images::applicationIcon();
  if (QString::fromLocal8Bit(argv[1]) == QStringLiteral("--compare") && argc == 3) {
    return compareIcon(icon, QString::fromLocal8Bit(argv[2]));
  }
  return exportIcons(icon, QString::fromLocal8Bit(argv[1]), argv + 2, argc - 2);
}
