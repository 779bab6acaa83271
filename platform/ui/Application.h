// SPDX-License-Identifier: GPL-3.0-or-later
// The application object: a QApplication that shows every exception leaving an event handler
// with the exception display and lets the program go on.
#pragma once

#include <QApplication>
#include <QTranslator>
#include <utility>

#include "platform/ui/Dialogs.h"

class TApplication : public QApplication {
  Q_OBJECT
 public:
  TApplication(int& argc, char** argv);

  // Delivers the event; an exception thrown while handling it is shown, and the event counts as
  // not handled.
  bool notify(QObject* receiver, QEvent* event) override;

  // Lets the application handle the pending events once, so that a change is painted before the
  // window thread blocks.
  static void ProcessMessages();

 private:
  // Qt's own words (the standard buttons: OK, Yes, No) in the window's language.
  QTranslator qtWords_;
};

// Wraps a handler so that an exception leaving it is shown where it arises. The application
// object would show it too, but only after unwinding through Qt's event delivery, which is not
// exception-safe and leaks the event being delivered.
template <typename Handler>
auto Guarded(Handler handler) {
  return [handler = std::move(handler)]() {
    try {
      handler();
    } catch (...) {
      ShowCurrentException();
    }
  };
}
