// SPDX-License-Identifier: GPL-3.0-or-later
#include "forms/view.h"

#include <QGroupBox>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "forms/Look.h"
#include "platform/SysUtils.h"
#include "platform/ui/Application.h"
#include "platform/ui/Images.h"
#include "platform/ui/Text.h"

// Shows a configuration dump in a fixed-size dialog: the constructor builds an empty read-only
// text box and a close button, and LoadFromBytes then fills the box, replacing whatever it held.
TOKBottomDlg1* OKBottomDlg1 = nullptr;

TOKBottomDlg1::TOKBottomDlg1(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("OKBottomDlg1"));
  setWindowTitle(QStringLiteral("察看网络配置"));
  look::setupWindow(this, 380, 299, look::kBtnFace);
  setWindowFlags(windowFlags() | Qt::Dialog);
  setWindowIcon(images::viewDialogIcon());

  GroupBox1 = new QGroupBox(QStringLiteral("网络配置"), this);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  look::captionOnFrame(GroupBox1);
  GroupBox1->setGeometry(8, 8, 361, 249);
  // Read-only, but scrollable and selectable, so that the whole dump can be read and copied.
  Memo1 = new QPlainTextEdit(GroupBox1);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  // Comes after setReadOnly, which resets the interaction flags itself and would overwrite these.
  Memo1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  Memo1->setFrameShape(QFrame::NoFrame);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  // Constructed on GroupBox1, the layout sizes Memo1 to the box, so Memo1 needs no geometry of its
  // own; the 2-pixel margins keep it off the frame.
  auto* fill = new QVBoxLayout(GroupBox1);
  fill->setContentsMargins(2, 2, 2, 2);
  fill->addWidget(Memo1);

  SpeedButton1 =
      look::flatButton(this, "SpeedButton1", QStringLiteral("关   闭"), QRect(272, 264, 65, 22));
  connect(SpeedButton1, &QToolButton::clicked, this, Guarded([this] { SpeedButton1Click(); }));
}

void TOKBottomDlg1::LoadFromBytes(const std::string& bytes) {
  QString text = fromCp936(bytes);
  // CR LF pairs go first: "a\r\nb" becomes "a\nb", whereas replacing lone CRs first would give
  // "a\n\nb", an extra blank line.
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  text.replace(u'\r', u'\n');
  Memo1->setPlainText(text);
}

void TOKBottomDlg1::SpeedButton1Click() {
  // Ends the dialog with the same Rejected result as Esc.
  reject();
}

void TOKBottomDlg1::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  look::centreOnScreen(this);
}
