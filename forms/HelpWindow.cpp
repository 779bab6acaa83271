// SPDX-License-Identifier: GPL-3.0-or-later
#include "forms/HelpWindow.h"

#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "forms/Look.h"
#include "platform/SysUtils.h"
#include "platform/ui/Images.h"

// Shows a local HTML page in a text browser that fills the window and follows its links itself.
// showPage loads a file and brings the window forward; clicks then reach follow, which resolves
// them against the page loaded. The title is taken from the document whenever the source changes.
HelpWindow::HelpWindow(QWidget* owner) : QWidget(owner, Qt::Window) {
  setObjectName(QStringLiteral("HelpWindow"));
  setWindowIcon(images::applicationIcon());
  setFont(look::windowFont());
  resize(760, 560);
  Browser = new QTextBrowser(this);
  Browser->setObjectName(QStringLiteral("Browser"));
  // Links inside the page are followed here; nothing is handed to another program, which is why
  // this window exists.
  Browser->setOpenLinks(false);
  connect(Browser, &QTextBrowser::anchorClicked, this, &HelpWindow::follow);
  connect(Browser, &QTextBrowser::sourceChanged, this,
          [this] { setWindowTitle(Browser->documentTitle()); });
  auto* fill = new QVBoxLayout(this);
  fill->setContentsMargins(0, 0, 0, 0);
  fill->addWidget(Browser);
}

void HelpWindow::showPage(const std::string& path) {
  const QFileInfo page(QString::fromStdString(path));
  // Tested before anything changes, so on failure the window keeps the page it had.
  if (!page.isFile() || !page.isReadable()) throw EFOpenError("Cannot open file " + path);
  Browser->setSource(QUrl::fromLocalFile(page.absoluteFilePath()), QTextDocument::HtmlResource);
  setWindowTitle(Browser->documentTitle());
  show();
  raise();
  activateWindow();
}

void HelpWindow::follow(const QUrl& link) {
  const QUrl target = Browser->source().resolved(link);
  if (!target.isLocalFile()) return;  // the page's only links are to its own sections
  // Compared without fragments: from page.html#a to page.html#b the browser only scrolls and does
  // not load the page again.
  if (target.adjusted(QUrl::RemoveFragment) == Browser->source().adjusted(QUrl::RemoveFragment)) {
    Browser->scrollToAnchor(target.fragment());
  } else {
    Browser->setSource(target);
  }
}
