// SPDX-License-Identifier: GPL-3.0-or-later
// Opening a catalogue of N configurations: loading config/config.ini and filling the main
// window's sorted list, all of it (the window makes most items after it is up). It must grow about
// linearly in N.
#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>
#include <cstdio>
#include <string>

#include "forms/main.h"
#include "platform/CodePage.h"
#include "platform/ui/Application.h"

namespace {

// A catalogue of `count` configurations with distinct mixed Latin and Chinese titles, filed in an
// order unrelated to their caption order.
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

void BM_OpenCatalogue(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  QTemporaryDir directory;
  writeCatalogue(directory.path(), count);
  const QString previous = QDir::currentPath();
  QDir::setCurrent(directory.path());
  for (auto _ : state) {
    auto form = std::make_unique<TForm1>();
    form->ListView1->finishFill();  // the whole list, not only what the window shows at first
    if (form->ListView1->count() != count) state.SkipWithError("not every configuration listed");
    state.PauseTiming();
    form.reset();
    state.ResumeTiming();
  }
  QDir::setCurrent(previous);
  state.SetComplexityN(count);
  state.SetItemsProcessed(state.iterations() * count);
}

BENCHMARK(BM_OpenCatalogue)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  TApplication application(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
