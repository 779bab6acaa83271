// SPDX-License-Identifier: GPL-3.0-or-later
// One start of a window program, up to its first paint: "window_bench form" starts the main window
// on the catalogue of the current directory, the way app/main.cpp does; "window_bench bare" starts
// a bare Qt main window, the anchor. When the window has painted (the list's viewport, for the
// main window) it prints the CLOCK_MONOTONIC time in nanoseconds and the process's CPU time in
// microseconds, one line, and ends at once. catalogue_bench.py runs both, the same number of
// times, and compares them.
//
// "window_bench face" is the bare window with the main window's captions in the main window's
// font: how much of the main window's start is the Chinese face (loading it, hinting its glyphs)
// rather than the window itself.
#include <sys/resource.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

#include "forms/Look.h"
#include "forms/main.h"
#include "platform/ui/Application.h"
#include "platform/ui/Images.h"

namespace {

// Reports once the watched widget's first paint has reached the screen, then ends the process.
class FirstPaint : public QObject {
 public:
  explicit FirstPaint(QWidget* watched) : watched_(watched) { qApp->installEventFilter(this); }

 protected:
  bool eventFilter(QObject* object, QEvent* event) override {
    if (object == watched_ && event->type() == QEvent::Paint) {
      qApp->removeEventFilter(this);
      // After the paint event and the flush of the window that it belongs to.
      QTimer::singleShot(0, [] { report(); });
    }
    return false;
  }

 private:
  [[noreturn]] static void report() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const long long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000LL +
                          usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
    std::printf("%lld %lld\n", now.tv_sec * 1000000000LL + now.tv_nsec, cpu);
    std::fflush(stdout);
    _exit(0);  // no teardown: neither side's measure includes it
  }

  QWidget* watched_;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc == 2 ? argv[1] : "";
  if (mode != "form" && mode != "bare" && mode != "face") {
    std::fprintf(stderr, "usage: window_bench form|bare|face\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (mode != "form") {
    QApplication application(argc, argv);
    QMainWindow window;
    if (mode == "bare") {
      window.setCentralWidget(new QLabel(QStringLiteral("Lanvane")));
    } else {
      // What the main window writes at its first paint: its two box captions and three buttons.
      auto* captions = new QLabel(QStringLiteral("网络配置 配置操作 获得当前配置 退   出 帮   助"));
      captions->setFont(look::windowFont());
      window.setCentralWidget(captions);
    }
    window.resize(425, 385);
    FirstPaint watch(window.centralWidget());
    window.show();
    return QApplication::exec();
  }
  TApplication application(argc, argv);
  TApplication::setWindowIcon(images::applicationIcon());
  auto form = std::make_unique<TForm1>();
  FirstPaint watch(form->ListView1->viewport());
  form->show();
  return TApplication::exec();
}
