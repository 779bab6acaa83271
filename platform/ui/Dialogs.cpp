// SPDX-License-Identifier: GPL-3.0-or-later
#include "platform/ui/Dialogs.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QStringDecoder>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <string>

#include "platform/ui/Text.h"

namespace {

// The narrowest box, in pixels: a box as narrow as its short text ("切换成功！") leaves the
// window manager no room for its caption.
constexpr int kMinimumBoxWidth = 260;

// Makes `box` wide enough that its title bar shows `caption` whole beside the window manager's
// buttons. (A message box sets its own size from its text whenever it is shown, so the width is
// held by an empty item across its layout, which that size takes in.)
void fitCaption(QMessageBox& box, const QString& caption) {
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (grid == nullptr) return;
  const int wanted = std::max(kMinimumBoxWidth, box.fontMetrics().horizontalAdvance(caption) + 160);
  const int margins = grid->contentsMargins().left() + grid->contentsMargins().right();
  grid->addItem(new QSpacerItem(wanted - margins, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                grid->rowCount(), 0, 1, grid->columnCount());
}

// Opens real Qt message boxes.
class MessageBoxPresenter final : public ui::Presenter {
 public:
  void message(const QString& caption, const QString& text) override {
    QMessageBox box(QMessageBox::NoIcon, caption, text, QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    fitCaption(box, caption);
    box.exec();
  }

  bool question(const QString& caption, const QString& text) override {
    // No owner and no application modality: the main window stays usable while the question is
    // up, so the box runs its own event loop instead of exec().
    QPointer<QMessageBox> box =
        new QMessageBox(QMessageBox::NoIcon, caption, text, QMessageBox::Yes | QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setDefaultButton(QMessageBox::Yes);
    box->setEscapeButton(QMessageBox::No);
    fitCaption(*box, caption);
    box->setWindowModality(Qt::NonModal);
    // Closing the main window still ends the program while the question is up; the quit ends the
    // loop below, and the question counts as not answered Yes.
    box->setAttribute(Qt::WA_QuitOnClose, false);
    bool yes = false;
    QEventLoop loop;
    QObject::connect(box, &QMessageBox::finished, &loop, [&](int result) {
      yes = result == QMessageBox::Yes;
      loop.quit();
    });
    QObject::connect(box, &QObject::destroyed, &loop, &QEventLoop::quit);
    box->show();
    loop.exec();
    delete box;  // now, not later: after a quit no event loop is left to delete it
    return yes;
  }

  void error(const QString& caption, const QString& text) override {
    QMessageBox box(QMessageBox::Critical, caption, text, QMessageBox::Ok);
    box.setDefaultButton(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    fitCaption(box, caption);
    box.exec();
  }
};

}  // namespace

bool ui::Presenter::countdown(const QString& caption, const std::function<QString(int)>& text,
                              int seconds, const std::function<bool()>& over) {
  QMessageBox box(QMessageBox::NoIcon, caption, text(seconds), QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.setEscapeButton(QMessageBox::Ok);
  // The text asks for "OK": the button reads so in every language.
  box.button(QMessageBox::Ok)->setText(QStringLiteral("OK"));
  fitCaption(box, caption);
  QElapsedTimer elapsed;
  elapsed.start();
  bool ranOut = false;
  int shown = seconds;
  QTimer tick;
  tick.setInterval(100);
  QObject::connect(&tick, &QTimer::timeout, &box, [&] {
    const qint64 leftMs = qint64(seconds) * 1000 - elapsed.elapsed();
    if (leftMs <= 0 || over()) {
      ranOut = true;
      box.done(QMessageBox::Cancel);
      return;
    }
    const int left = int((leftMs + 999) / 1000);
    if (left != shown) box.setText(text(shown = left));
  });
  tick.start();
  const int result = box.exec();
  return !ranOut && result == QMessageBox::Ok;
}

namespace {

MessageBoxPresenter realBoxes;
// Never null, as setPresenter puts the real boxes in place of a null; presenter() relies on that.
ui::Presenter* current = &realBoxes;

}  // namespace

namespace ui {

Presenter& presenter() {
  return *current;
}

// The real boxes are reported as null, so handing the returned value back later restores whatever
// was in use. The replacement must stay alive while it is installed.
Presenter* setPresenter(Presenter* replacement) {
  Presenter* previous = current;
  current = replacement ? replacement : &realBoxes;
  return previous == &realBoxes ? nullptr : previous;
}

QString applicationTitle(const QString& executablePath) {
  // Without a "/" the search gives -1, so the whole text is kept as the name.
  QString name = executablePath.mid(executablePath.lastIndexOf(u'/') + 1);
  const qsizetype dot = name.indexOf(u'.');
  if (dot >= 0) name.truncate(dot);
  if (name.size() > 1) name = name.left(1) + name.mid(1).toLower();
  return name;
}

QString applicationTitle() {
  // Qt knows the executable's path only once the application object exists; before that the
  // caption is empty.
  if (QCoreApplication::instance() == nullptr) return {};
  return applicationTitle(QCoreApplication::applicationFilePath());
}

QString exceptionText(std::string_view message) {
  std::string text(message);
  // Compared as unsigned, so a closing byte of a Chinese character (0x80 and up) counts as above
  // "."; "Done" gains a full stop, "Done!" does not, since "!" sorts below it.
  if (!text.empty() && static_cast<unsigned char>(text.back()) > '.') text += '.';
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  // The decoder works lazily: converting to QString here is what runs it, so hasError() below has
  // something to report.
  QString decoded = utf8(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
  if (!utf8.hasError()) return decoded;
  return fromCp936(text);
}

}  // namespace ui

void ShowMessage(const QString& text) {
  ui::presenter().message(ui::applicationTitle(), text);
}

bool CountdownMessage(const std::function<QString(int)>& text, int seconds,
                      const std::function<bool()>& over) {
  return ui::presenter().countdown(ui::applicationTitle(), text, seconds, over);
}

int MessageBoxA(QWidget* owner, const QString& text, const QString& caption, unsigned type) {
  Q_UNUSED(owner);
  Q_UNUSED(type);  // only MB_YESNO is used by the program
  // Esc, the close button and a program quit all arrive as false and so become IDNO.
  return ui::presenter().question(caption, text) ? IDYES : IDNO;
}

void ShowException(const std::exception& error) {
  ui::presenter().error(ui::applicationTitle(), ui::exceptionText(error.what()));
}

void ShowCurrentException() {
  try {
    // Rethrows the exception in flight to sort it by type, which lets callers use a bare catch
    // (...). With no exception being handled this would terminate the program.
    throw;
  } catch (const std::exception& error) {
    ShowException(error);
  } catch (...) {
    ui::presenter().error(ui::applicationTitle(), QString());
  }
}
