// SPDX-License-Identifier: GPL-3.0-or-later
// Unit refresh: the dialog that captures the current network configuration under a title.
#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;
class QToolButton;

class TOKBottomDlg2 : public QDialog {
  Q_OBJECT
 public:
  explicit TOKBottomDlg2(QWidget* owner);

  QLabel* Label1;
  QLineEdit* Edit1;
  QToolButton* SpeedButton1;
  QToolButton* SpeedButton2;
  QLabel* Label2;

  // OK: captures under Edit1's text and lists the new configuration in Form1, then closes. Stays
  // open with a message when the title is empty or the capture failed.
  void SpeedButton1Click();
  // Cancel: closes; nothing is captured.
  void SpeedButton2Click();

  // Closes the dialog, unless a capture runs.
  void reject() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  bool capturing_ = false;
};

// The capture dialog while it is open.
extern TOKBottomDlg2* OKBottomDlg2;
