// SPDX-License-Identifier: GPL-3.0-or-later
// The profile file at catalogue scale: loading N configurations (one key listing and two lookups
// per configuration, as the catalogue loads) must grow linearly, one write costs one pass, and
// finding the last configuration filed (what an apply does) one read of the file list, and the
// next free number (what a capture asks first) one pass over the two lists.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "catalogue/Catalogue.h"
#include "support/IniCalls.h"
#include "platform/IniFiles.h"
#include "platform/SysUtils.h"

namespace {

// A directory holding a catalogue of n configurations, removed at the end.
class Catalogue {
 public:
  explicit Catalogue(int n) {
    char templ[] = "/tmp/lanvane-bench-XXXXXX";
    if (!mkdtemp(templ)) std::abort();
    dir_ = templ;
    path_ = dir_ + "/config.ini";
    std::string files = "[CONFFILELIST]\r\n";
    std::string titles = "[CONFTITLELIST]\r\n";
    for (int i = 0; i < n; ++i) {
      files += IntToStr(i) + "=netconfig" + IntToStr(i) + ".txt\r\n";
      titles += IntToStr(i) + "=\xb0\xec\xb9\xab\xca\xd2 " + IntToStr(i) + "\r\n";
    }
    std::ofstream(path_, std::ios::binary) << "[GLOBAL]\r\ncount=" << IntToStr(n) << "\r\n"
                                           << files << titles;
  }
  ~Catalogue() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Every benchmark here runs at 1k, 10k and 100k configurations and reports how it grows.
void catalogueSizes(benchmark::internal::Benchmark* benchmark) {
  benchmark->RangeMultiplier(10)
      ->Range(1000, 100000)
      ->Unit(benchmark::kMillisecond)
      ->Complexity(benchmark::oN);
}

void BM_LoadCatalogue(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Catalogue catalogue(n);
  for (auto _ : state) {
    TIniFile ini(catalogue.path());
    size_t bytes = 0;
    for (const std::string& key : ReadSection(ini, "CONFFILELIST")) {
      bytes += static_cast<size_t>(StrToInt(key));
      bytes += ini.ReadString("CONFFILELIST", key, "none").size();
      bytes += ini.ReadString("CONFTITLELIST", key, "none").size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_LoadCatalogue)->Apply(catalogueSizes);

// One capture's three writes into a catalogue of n configurations (each write locks, checks the
// file, writes a temporary, syncs and renames it).
void BM_AddConfig(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Catalogue catalogue(n);
  TIniFile ini(catalogue.path());
  int id = n;
  for (auto _ : state) {
    WriteInteger(ini, "GLOBAL", "count", id + 1);
    WriteString(ini, "CONFFILELIST", IntToStr(id), "netconfig" + IntToStr(id) + ".txt");
    WriteString(ini, "CONFTITLELIST", IntToStr(id), "title");
    ++id;
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_AddConfig)->Apply(catalogueSizes);

// The lookup an apply makes: the last configuration filed, without its title, from a fresh
// TIniFile each time (the file is read again, as by a new process).
void BM_FindConfig(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Catalogue catalogue(n);
  for (auto _ : state) {
    TIniFile ini(catalogue.path());
    std::optional<_NetConfig> found = FindConfig(ini, n - 1, false);
    if (!found) state.SkipWithError("not found");
    benchmark::DoNotOptimize(found);
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FindConfig)->Apply(catalogueSizes);

// What a capture asks first: the next free number, from a catalogue already read (the pass over
// both lists, without the parse).
void BM_NextConfigNumber(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Catalogue catalogue(n);
  TIniFile ini(catalogue.path());
  for (auto _ : state) {
    if (NextConfigNumber(ini) != n) state.SkipWithError("wrong number");
  }
  state.SetComplexityN(n);
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_NextConfigNumber)->Apply(catalogueSizes);

}  // namespace

BENCHMARK_MAIN();
