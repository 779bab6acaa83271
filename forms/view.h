// SPDX-License-Identifier: GPL-3.0-or-later
// Unit view: the dialog that shows a saved configuration's dump.
#pragma once

#include <QDialog>
#include <string>

class QGroupBox;
class QPlainTextEdit;
class QToolButton;

class TOKBottomDlg1 : public QDialog {
  Q_OBJECT
 public:
  explicit TOKBottomDlg1(QWidget* owner);

  // Shows the file's bytes decoded from code page 936, every CR LF, lone CR and lone LF a line
  // break. Throws EFOpenError "Cannot open file <path>" when the file cannot be read.
  // Shows `bytes`, code page 936 text with any line ends.
  void LoadFromBytes(const std::string& bytes);

  QGroupBox* GroupBox1;
  QPlainTextEdit* Memo1;
  QToolButton* SpeedButton1;

  void SpeedButton1Click();

 protected:
  void showEvent(QShowEvent* event) override;
};

// The view dialog while it is open.
extern TOKBottomDlg1* OKBottomDlg1;
