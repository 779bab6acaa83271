// SPDX-License-Identifier: GPL-3.0-or-later
// The one seam through which every box of the program appears: ShowMessage, the Yes/No question
// (our MessageBoxA) and the exception display. Tests replace the presenter to answer the boxes.
#pragma once

#include <QString>
#include <exception>
#include <functional>
#include <string_view>

class QWidget;

namespace ui {

// Shows the boxes. The default presenter opens real Qt message boxes.
class Presenter {
 public:
  virtual ~Presenter() = default;
  // A plain message: no icon, one "OK" button answering Enter and Esc.
  virtual void message(const QString& caption, const QString& text) = 0;
  // A Yes/No question with no owner window, "Yes" the default; true when answered Yes.
  virtual bool question(const QString& caption, const QString& text) = 0;
  // An error: stop icon, one "OK" button.
  virtual void error(const QString& caption, const QString& text) = 0;
  // A plain message that waits `seconds` at most: it shows text(secondsLeft), redrawn as the
  // seconds go, and closes by itself when they run out or once `over()` is true (asked several
  // times a second). True when "OK" (or Enter, Esc, the close button) came in time. The default
  // opens a real box, also for presenters that only watch.
  virtual bool countdown(const QString& caption, const std::function<QString(int)>& text,
                         int seconds, const std::function<bool()>& over);
};

// The presenter in use; the real boxes unless a test installed its own.
Presenter& presenter();

// Installs `replacement` (not owned) and returns the previous one; null restores the real boxes.
Presenter* setPresenter(Presenter* replacement);

// The application title: the executable's file name after the last "/", cut at the first ".",
// every character after the first lowercased ("Lanvane.Exe" gives "Lanvane").
QString applicationTitle(const QString& executablePath);

// The title of the running program, from its executable's name.
QString applicationTitle();

// The text the exception display shows for `message` (platform bytes): a "." is appended when the
// message is not empty and its last byte is above "."; then it is decoded (UTF-8 when the bytes
// are valid UTF-8, such as file paths, else code page 936, such as catalogue texts).
QString exceptionText(std::string_view message);

}  // namespace ui

// Shows `text` in a box captioned with the application title and waits for it to be closed.
void ShowMessage(const QString& text);

// A message captioned with the application title that closes by itself after `seconds` (see
// ui::Presenter::countdown); true when it was closed by the user in time.
bool CountdownMessage(const std::function<QString(int)>& text, int seconds,
                      const std::function<bool()>& over);

// The message box values the program uses.
inline constexpr unsigned MB_YESNO = 4;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Our stand-in for the Win32 box, limited to MB_YESNO: asks `text` under `caption` and returns
// IDYES or IDNO. The box never has an owner (`owner` is ignored; the program passes none), so the
// other windows stay usable while the question is up.
int MessageBoxA(QWidget* owner, const QString& text, const QString& caption, unsigned type);

// The exception display: the exception's message (see ui::exceptionText) under the application
// title with a stop icon.
void ShowException(const std::exception& error);

// Called inside a catch block: shows the exception being handled; one that does not derive from
// std::exception shows an empty message.
void ShowCurrentException();
