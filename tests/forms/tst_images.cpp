// SPDX-License-Identifier: GPL-3.0-or-later
// The application icon is drawn only when something first asks for it. From then on it must answer
// as an icon made of its drawn pictures does: at every size, mode, state and scale. Run once on a
// plain screen and once on a screen scaled by 2 (QT_SCALE_FACTOR), where QIcon asks its engine
// for device pixels.
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QTest>

#include "FormsTest.h"
#include "platform/ui/Images.h"

namespace {

const QIcon::Mode kModes[] = {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected};
const QIcon::State kStates[] = {QIcon::Off, QIcon::On};

bool samePixmap(const QPixmap& a, const QPixmap& b) {
  return a.size() == b.size() && a.devicePixelRatio() == b.devicePixelRatio() &&
         a.toImage() == b.toImage();
}

// What `icon` paints into `rect` of a white image of `scale`.
QImage painted(const QIcon& icon, const QRect& rect, qreal scale, Qt::Alignment alignment,
               QIcon::Mode mode, QIcon::State state) {
  QImage image(rect.width() + 10, rect.height() + 6, QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(scale);
  image.fill(Qt::white);
  QPainter painter(&image);
  icon.paint(&painter, rect, alignment, mode, state);
  return image;
}

}  // namespace

class TestImages : public QObject {
  Q_OBJECT

 private slots:
  void applicationIconIsDrawnInThreeSizes();
  void applicationIconAnswersAsItsPictures_data();
  void applicationIconAnswersAsItsPictures();
};

void TestImages::applicationIconIsDrawnInThreeSizes() {
  const QIcon icon = images::applicationIcon();
  QVERIFY(!icon.isNull());
  QCOMPARE(icon.availableSizes(), (QList<QSize>{{16, 16}, {32, 32}, {48, 48}}));
  for (const QSize& size : icon.availableSizes()) QCOMPARE(icon.pixmap(size, 1.0).size(), size);
}

void TestImages::applicationIconAnswersAsItsPictures_data() {
  QTest::addColumn<QSize>("size");
  for (const QSize size :
       {QSize(0, 0), QSize(8, 8), QSize(16, 16), QSize(20, 20), QSize(32, 32), QSize(40, 40),
        QSize(48, 48), QSize(64, 64), QSize(100, 16), QSize(16, 50)}) {
    QTest::addRow("%dx%d", size.width(), size.height()) << size;
  }
}

void TestImages::applicationIconAnswersAsItsPictures() {
  QFETCH(QSize, size);
  const QIcon icon = images::applicationIcon();
  QIcon pictures;
  for (const QSize& drawn : icon.availableSizes()) pictures.addPixmap(icon.pixmap(drawn, 1.0));

  for (const QIcon::Mode mode : kModes) {
    for (const QIcon::State state : kStates) {
      const QByteArray where = QByteArray::number(mode) + '/' + QByteArray::number(state);
      QCOMPARE(icon.availableSizes(mode, state), pictures.availableSizes(mode, state));
      QCOMPARE(icon.actualSize(size, mode, state), pictures.actualSize(size, mode, state));
      QVERIFY2(samePixmap(icon.pixmap(size, mode, state), pictures.pixmap(size, mode, state)),
               where);
      for (const qreal scale : {1.0, 1.5, 2.0}) {
        QVERIFY2(samePixmap(icon.pixmap(size, scale, mode, state),
                            pictures.pixmap(size, scale, mode, state)),
                 where + " at " + QByteArray::number(scale));
      }
      if (size.isEmpty()) continue;
      for (const qreal scale : {1.0, 2.0}) {
        for (const Qt::Alignment alignment :
             {Qt::Alignment(Qt::AlignCenter), Qt::AlignLeft | Qt::AlignTop}) {
          const QRect rect(QPoint(3, 2), size);
          QVERIFY2(painted(icon, rect, scale, alignment, mode, state) ==
                       painted(pictures, rect, scale, alignment, mode, state),
                   where + " painted at " + QByteArray::number(scale));
        }
      }
    }
  }
}

LANVANE_TEST_MAIN(TestImages)
#include "tst_images.moc"
