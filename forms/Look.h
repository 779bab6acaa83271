// SPDX-License-Identifier: GPL-3.0-or-later
// What the three windows share in their looks: the font, colours, flat buttons, window frame.
#pragma once

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>

class QGroupBox;
class QLabel;
class QToolButton;
class QWidget;

namespace look {

inline const QColor kSilver(0xC0, 0xC0, 0xC0);    // clSilver
inline const QColor kBtnFace(0xF0, 0xF0, 0xF0);   // clBtnFace
inline const QColor kGrayText(0x80, 0x80, 0x80);  // clGrayText: disabled captions

// 宋体 (SimSun) 12 pixels high when installed, else a Song face that Debian packages (AR PL
// UMing, Noto Serif CJK SC), else another installed Simplified Chinese font.
QFont windowFont();

// Gives `window` a single fixed frame of `clientWidth`×`clientHeight` with only the system menu
// and close box, `colour` as its background and the window font.
void setupWindow(QWidget* window, int clientWidth, int clientHeight, const QColor& colour);

// Puts the group box's caption on its frame line, as on the classic desktop, through a style that
// draws group boxes so (the default style draws the caption above the frame). The box's children
// keep the application's style.
void captionOnFrame(QGroupBox* box);

// Moves `window` to the centre of its screen.
void centreOnScreen(QWidget* window);

// A flat button (speed button: no focus, raised only under the mouse) named `name`.
QToolButton* flatButton(QWidget* parent, const char* name, const QString& caption,
                        const QRect& geometry);

// A label named `name`; red text when `red`.
QLabel* label(QWidget* parent, const char* name, const QString& caption, const QRect& geometry,
              bool red = false);

// Paints `widget` now and lets the application handle its pending events once, so that the change
// is seen before the window thread blocks.
void paintNow(QWidget* widget);

}  // namespace look
