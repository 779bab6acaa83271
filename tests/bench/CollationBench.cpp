// SPDX-License-Identifier: GPL-3.0-or-later
// Sorting the list's captions: one collation per comparison against one sort key per caption.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/Collation.h"

namespace {

// n code page 936 titles mixing Han, Latin of both cases, digits and hyphens.
std::vector<std::string> titles(int n) {
  const char* parts[] = {"\xb0\xec\xb9\xab\xca\xd2",
                         "\xbc\xd2",
                         "\xd6\xd0",
                         "Office",
                         "lab-",
                         "home",
                         "\xb0\xa2",
                         "Net'",
                         "9",
                         "10"};
  std::vector<std::string> out;
  // The fixed seed gives both benchmarks the same titles for the same n.
  unsigned state = 7;
  for (int i = 0; i < n; ++i) {
    std::string t;
    for (int k = 0; k < 3; ++k) {
      state = state * 1103515245u + 12345u;
      // The upper bits pick the part because this generator's low bits repeat quickly; from seed 7
      // the first step gives 52332, so index 2.
      t += parts[(state >> 16) % std::size(parts)];
    }
    // No part is the beginning of another, so the number makes every title distinct.
    out.push_back(t + std::to_string(i));
  }
  return out;
}

void BM_SortByCompare(benchmark::State& state) {
  const auto input = titles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The sort works in place: without a fresh copy, later rounds would get sorted input. The copy
    // is timed too.
    auto v = input;
    std::sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
      return collation::compareCaptionsCp936(a, b) < 0;
    });
    benchmark::DoNotOptimize(v.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SortByCompare)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SortBySortKey(benchmark::State& state) {
  const auto input = titles(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::pair<std::string, const std::string*>> keyed;
    keyed.reserve(input.size());
    // Keys are built inside the timed loop, so their cost counts; the pointers stay valid because
    // input is const.
    for (const auto& t : input) keyed.emplace_back(collation::captionSortKeyCp936(t), &t);
    // Pairs compare by key first; equal keys fall back to the pointers, which follow input order.
    std::sort(keyed.begin(), keyed.end());
    benchmark::DoNotOptimize(keyed.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SortBySortKey)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

}  // namespace

BENCHMARK_MAIN();
