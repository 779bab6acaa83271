// SPDX-License-Identifier: GPL-3.0-or-later
#include "forms/refresh.h"

#include <QLabel>
#include <QLineEdit>
#include <QScopeGuard>
#include <QScopedValueRollback>
#include <QToolButton>

#include "catalogue/Actions.h"
#include "forms/Look.h"
#include "forms/main.h"
#include "platform/ui/Application.h"
#include "platform/ui/Background.h"
#include "platform/ui/Dialogs.h"
#include "platform/ui/Images.h"
#include "platform/ui/Text.h"

TOKBottomDlg2* OKBottomDlg2 = nullptr;

TOKBottomDlg2::TOKBottomDlg2(QWidget* owner) : QDialog(owner) {
  setObjectName(QStringLiteral("OKBottomDlg2"));
  setWindowTitle(QStringLiteral("获得当前配置"));
  look::setupWindow(this, 316, 79, look::kBtnFace);
  setWindowFlags(windowFlags() | Qt::Dialog);
  setWindowIcon(images::applicationIcon());

  Label1 = look::label(this, "Label1", QStringLiteral("配置名称："), QRect(24, 12, 60, 12));
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Edit1->setGeometry(104, 8, 193, 17);
  Edit1->setFrame(false);
  Edit1->setMaxLength(32767);  // QLineEdit's own ceiling; the platform's edit has no limit
  SpeedButton1 =
      look::flatButton(this, "SpeedButton1", QStringLiteral("确   定"), QRect(144, 48, 73, 22));
  SpeedButton2 =
      look::flatButton(this, "SpeedButton2", QStringLiteral("取   消"), QRect(232, 48, 73, 22));
  Label2 = look::label(this, "Label2", QStringLiteral("操作正在进行中..."), QRect(21, 52, 102, 12),
                       true);
  Label2->hide();
  Edit1->setFocus();

  connect(SpeedButton1, &QToolButton::clicked, this, Guarded([this] { SpeedButton1Click(); }));
  connect(SpeedButton2, &QToolButton::clicked, this, Guarded([this] { SpeedButton2Click(); }));
  // Enter in the title presses 确 定: the dialog's buttons are flat speed buttons, none of which
  // is a default button that the dialog would press itself.
  connect(Edit1, &QLineEdit::returnPressed, SpeedButton1, &QToolButton::click);
}

void TOKBottomDlg2::SpeedButton1Click() {
  if (capturing_ || Form1->busy()) return;
  Label2->show();
  look::paintNow(Label2);
  if (Edit1->text().isEmpty()) {
    ShowMessage(QStringLiteral("配置名不能为空！"));
    return;
  }
  std::string netshMessages;
  std::string failure;
  std::unique_ptr<_NetConfig> record;
  {
    // The network shell runs off the window thread; meanwhile the dialog stays up and answers,
    // but neither closes nor starts a second capture.
    const TForm1::Busy working(*Form1);
    const QScopedValueRollback capturing(capturing_, true);
    SpeedButton1->setEnabled(false);
    SpeedButton2->setEnabled(false);
    const auto enable = qScopeGuard([this] {
      SpeedButton1->setEnabled(true);
      SpeedButton2->setEnabled(true);
    });
    const std::string title = toCp936(Edit1->text());
    TIniFile& catalogue = *Form1->IniFile;
    record =
        WhileEventsRun([&] { return CaptureConfig(catalogue, title, &netshMessages, &failure); });
  }
  if (!record) {
    const std::string said = withReason(netshMessages, failure);
    ShowMessage(withDetails(failureHeadline(said), messageTail(said)));
    return;
  }
  Form1->addConfigItem(Edit1->text(), std::move(record));
  Form1->checkActive();
  Label2->hide();
  reject();
}

void TOKBottomDlg2::SpeedButton2Click() {
  reject();
}

void TOKBottomDlg2::reject() {
  // Esc and the close button too: a capture under way is never left half-way.
  if (capturing_) return;
  QDialog::reject();
}

void TOKBottomDlg2::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  look::centreOnScreen(this);
}
