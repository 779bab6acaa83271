// SPDX-License-Identifier: GPL-3.0-or-later
// The panel icon's menu with 1k and 10k configurations, against a bare QMenu holding the same
// titles as plain entries (what the menu was before it had a bounded shape), in the same run:
//   BM_OpenMenu / BM_OpenBareMenu       the menu popped up until it is on screen, then closed
//   BM_UpdateMenu / BM_FillBareMenu     the menu made again after the catalogue changed, against
//                                       filling the bare menu once
#include <benchmark/benchmark.h>

#include <QAction>
#include <QDir>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <memory>
#include <string>

#include "forms/Tray.h"
#include "forms/main.h"
#include "platform/CodePage.h"
#include "platform/ui/Application.h"

namespace {

// A catalogue of `count` configurations with distinct mixed Latin and Chinese titles.
void writeCatalogue(const QString& directory, int count) {
  QDir(directory).mkpath(QStringLiteral("config"));
  std::string files = "[GLOBAL]\r\ncount=" + std::to_string(count) + "\r\n[CONFFILELIST]\r\n";
  std::string titles = "[CONFTITLELIST]\r\n";
  const char* const words[] = {"办公室", "Home", "家", "lab", "Office", "实验室", "会议室", "wifi"};
  for (int n = 0; n < count; ++n) {
    const std::string key = std::to_string(n);
    const unsigned mixed = static_cast<unsigned>(n) * 2654435761u;
    files += key + "=netconfig" + key + ".txt\r\n";
    titles +=
        key + "=" + *codepage::fromUtf8(words[mixed % 8]) + " " + std::to_string(mixed) + "\r\n";
  }
  std::FILE* file =
      std::fopen((directory + QStringLiteral("/config/config.ini")).toLocal8Bit(), "wb");
  if (file == nullptr) return;
  std::fwrite(files.data(), 1, files.size(), file);
  std::fwrite(titles.data(), 1, titles.size(), file);
  std::fclose(file);
}

// The form and its icon over a catalogue of `count`, in a directory of their own.
struct Fixture {
  explicit Fixture(int count) : previous(QDir::currentPath()) {
    writeCatalogue(directory.path(), count);
    QDir::setCurrent(directory.path());
    form = std::make_unique<TForm1>();
    form->ListView1->finishFill();
    tray = new TTrayIcon(form.get());
    tray->updateMenu();
  }
  ~Fixture() {
    form.reset();
    QDir::setCurrent(previous);
  }
  QStringList titles() const {
    QStringList texts;
    for (int row = 0; row < form->ListView1->count(); ++row)
      texts << form->ListView1->item(row)->text();
    return texts;
  }
  QTemporaryDir directory;
  QString previous;
  std::unique_ptr<TForm1> form;
  TTrayIcon* tray = nullptr;
};

// Up on screen and painted, then closed; what a previous opening left to do is done first.
void open(benchmark::State& state, QMenu& menu) {
  for (auto _ : state) {
    state.PauseTiming();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    state.ResumeTiming();
    menu.popup(QPoint(10, 10));
    if (!QTest::qWaitForWindowExposed(&menu)) state.SkipWithError("the menu did not show");
    QCoreApplication::processEvents();  // the paint
    menu.hide();
  }
}

void BM_OpenMenu(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  open(state, fixture.tray->menu());
  state.counters["entries"] = static_cast<double>(fixture.tray->menu().actions().size());
}

void BM_OpenBareMenu(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  QMenu bare;
  for (const QString& title : fixture.titles()) bare.addAction(title)->setCheckable(true);
  open(state, bare);
  state.counters["entries"] = static_cast<double>(bare.actions().size());
}

void BM_UpdateMenu(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  TListView* list = fixture.form->ListView1;
  bool added = false;
  for (auto _ : state) {
    // Another configuration filed, or gone again: the whole menu is made anew.
    state.PauseTiming();
    if (added) {
      delete list->takeItem(0);
    } else {
      list->insertItem(0, new TConfigItem(QStringLiteral("000 new"),
                                          std::make_shared<_NetConfig>(_NetConfig{-1, {}, {}})));
    }
    added = !added;
    state.ResumeTiming();
    fixture.tray->updateMenu();
    // The entries replaced are deleted once the event loop gets to them: counted too, as the
    // bare menu's are.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

void BM_FillBareMenu(benchmark::State& state) {
  Fixture fixture(static_cast<int>(state.range(0)));
  const QStringList titles = fixture.titles();
  for (auto _ : state) {
    QMenu bare;
    for (const QString& title : titles) bare.addAction(title)->setCheckable(true);
    benchmark::DoNotOptimize(bare.actions().size());
  }
}

BENCHMARK(BM_OpenMenu)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenBareMenu)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateMenu)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FillBareMenu)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // The offscreen platform's remarks on every popup would bury the figures.
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type >= QtCriticalMsg) std::fprintf(stderr, "%s\n", qPrintable(text));
  });
  TApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
