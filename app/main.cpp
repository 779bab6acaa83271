// SPDX-License-Identifier: GPL-3.0-or-later
// The window program: the application object, the main window and its panel icon.
//
//   lanvane          the window (and the panel icon, where the desktop shows them)
//   lanvane --tray   the panel icon only; its menu opens the window
//
// One program runs per user and working directory: a second start hands over to the first (which
// shows its window) and ends.
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <memory>

#include "forms/Tray.h"
#include "forms/main.h"
#include "platform/ui/Application.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Images.h"
#include "platform/ui/Instance.h"

namespace {

// How long --tray waits for a panel that is not up yet: kPanelWaitSteps looks, kPanelWaitStepMs
// apart.
constexpr int kPanelWaitStepMs = 500;
constexpr int kPanelWaitSteps = 20;

}  // namespace

int main(int argc, char** argv) {
  TApplication application(argc, argv);
  bool trayOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tray") == 0) {
      trayOnly = true;
    } else {
      std::fprintf(stderr, "lanvane: unknown option '%s' (lanvane [--tray])\n", argv[i]);
      return 2;
    }
  }
  if (SingleInstance::handOver(trayOnly ? "tray" : "show")) return 0;
  try {
    TApplication::setWindowIcon(images::applicationIcon());
    auto form = std::make_unique<TForm1>();
    TTrayIcon* tray = nullptr;
    const auto showWindow = [&form] {
      form->showNormal();
      form->raise();
      form->activateWindow();
    };
    if (TTrayIcon::available()) {
      tray = new TTrayIcon(form.get());
    } else if (trayOnly) {
      // Started at login, the program may come before the panel: it is given a few seconds.
      auto* wait = new QTimer(form.get());
      wait->setInterval(kPanelWaitStepMs);
      QObject::connect(wait, &QTimer::timeout, form.get(), [&, wait, steps = 0]() mutable {
        if (TTrayIcon::available()) {
          tray = new TTrayIcon(form.get());
        } else if (++steps < kPanelWaitSteps) {
          return;
        } else {
          std::fputs("lanvane: the desktop shows no panel icons; Lanvane runs as its window\n",
                     stderr);
          TApplication::setQuitOnLastWindowClosed(true);
          showWindow();
        }
        wait->deleteLater();
        wait->stop();
      });
      wait->start();
    }
    SingleInstance instance;
    QObject::connect(&instance, &SingleInstance::requested, form.get(),
                     [&](const QByteArray& request) {
                       // A start for the panel icon finds it there already.
                       if (request != "tray" || tray == nullptr) showWindow();
                     });
    instance.listen();
    // With the panel icon only, closing the window hides it; the icon's 退出 ends the program.
    TApplication::setQuitOnLastWindowClosed(!trayOnly);
    if (trayOnly) {
      QTimer::singleShot(0, form.get(), &TForm1::checkActive);
    } else {
      form->show();
    }
    TApplication::exec();
  } catch (...) {
    ShowCurrentException();
  }
  return 0;
}
