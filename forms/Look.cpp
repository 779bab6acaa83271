// SPDX-License-Identifier: GPL-3.0-or-later
#include "forms/Look.h"

#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QToolButton>
#include <QWidget>

#include "platform/ui/Application.h"

namespace look {

QFont windowFont() {
  // Chosen on the first call and kept for the life of the program, so a font installed later is
  // not noticed. The font database needs the application object to exist by then.
  static const QString family = [] {
    const QStringList installed = QFontDatabase::families();
    // Song (Ming) faces first, as the window was drawn with one; a Hei face only when no Song
    // face is installed.
    for (const QString& wanted :
         {QStringLiteral("宋体"), QStringLiteral("SimSun"), QStringLiteral("NSimSun"),
          QStringLiteral("AR PL UMing CN"), QStringLiteral("Noto Serif CJK SC"),
          QStringLiteral("Source Han Serif SC"), QStringLiteral("WenQuanYi Zen Hei")}) {
      // The order of the wanted names decides, not that of the installed list.
      if (installed.contains(wanted, Qt::CaseInsensitive)) return wanted;
    }
    const QStringList chinese = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
    return chinese.isEmpty() ? QString() : chinese.first();
  }();
  // With no Chinese font at all, the application's default family is used at the same size.
  QFont font = family.isEmpty() ? QFont() : QFont(family);
  // Pixels, not points, so the text does not grow with the screen's DPI and still fits the fixed
  // window sizes.
  font.setPixelSize(12);
  return font;
}

void setupWindow(QWidget* window, int clientWidth, int clientHeight, const QColor& colour) {
  // CustomizeWindowHint turns off the default hints, so the minimise and maximise buttons are left
  // out. Setting flags hides a window already shown, so call this before showing it.
  window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                         Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  window->setFixedSize(clientWidth, clientHeight);
  QPalette palette = window->palette();
  palette.setColor(QPalette::Window, colour);
  // Greyed texts as the classic desktop draws them, dark enough to be read on clSilver (the
  // style's own disabled grey is nearly the silver itself).
  for (const QPalette::ColorRole role :
       {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
    palette.setColor(QPalette::Disabled, role, kGrayText);
  window->setPalette(palette);
  window->setAutoFillBackground(true);
  // Child widgets inherit this font unless they set their own.
  window->setFont(windowFont());
}

void captionOnFrame(QGroupBox* box) {
  // One style object for every box, owned by the application, which outlives the windows.
  static QStyle* const classic = [] {
    QStyle* style = QStyleFactory::create(QStringLiteral("Windows"));
    // setStyle does not take ownership, so the style needs this parent; the application must exist
    // at the first call.
    if (style != nullptr) style->setParent(QCoreApplication::instance());
    return style;
  }();
  // Without the "Windows" style the box keeps the one it has.
  if (classic != nullptr) box->setStyle(classic);
}

void centreOnScreen(QWidget* window) {
  const QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  if (screen == nullptr) return;
  // The frame, title bar included, is what gets centred, within the area that panels leave free.
  // An 800×600 frame in 1920×1040 at the origin goes to (560, 220).
  QRect frame = window->frameGeometry();
  frame.moveCenter(screen->availableGeometry().center());
  window->move(frame.topLeft());
}

QToolButton* flatButton(QWidget* parent, const char* name, const QString& caption,
                        const QRect& geometry) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setText(caption);
  button->setAutoRaise(true);
  button->setToolButtonStyle(Qt::ToolButtonTextOnly);
  // A click leaves the keyboard focus where it was, in a list for instance.
  button->setFocusPolicy(Qt::NoFocus);
  button->setGeometry(geometry);
  return button;
}

QLabel* label(QWidget* parent, const char* name, const QString& caption, const QRect& geometry,
              bool red) {
  auto* text = new QLabel(caption, parent);
  text->setObjectName(QString::fromLatin1(name));
  text->setGeometry(geometry);
  if (red) {
    QPalette palette = text->palette();
    // Set for all colour groups, so the label stays red even when disabled, instead of taking the
    // window's grey.
    palette.setColor(QPalette::WindowText, Qt::red);
    text->setPalette(palette);
  }
  return text;
}

void paintNow(QWidget* widget) {
  // repaint draws at once, where update would only queue the painting. The events handled next may
  // include clicks, so other handlers can run before this returns.
  widget->repaint();
  TApplication::ProcessMessages();
}

}  // namespace look
