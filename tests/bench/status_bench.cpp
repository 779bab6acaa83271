// SPDX-License-Identifier: GPL-3.0-or-later
// Which configurations are in effect after one change of the machine, with N saved: the machine
// dumped again by the real netsh (build/bin/netsh, unprivileged), the saved dumps' digests kept
// from the first status (a warm status::DigestCache), so only the fresh dump is read and hashed.
// The time shown is CPU time, ours and netsh's together (netsh's apart in "netsh_ms"); the goal is
// under 100 ms at 5,000. Reads the machine's network, changes nothing.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "catalogue/Actions.h"
#include "catalogue/Catalogue.h"
#include "catalogue/Status.h"
#include "platform/IniFiles.h"

namespace {

namespace fs = std::filesystem;

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// User and system time of the children reaped so far.
double childrenCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A dump like the machine's own, made different by `n`: most name the machine's interfaces with
// other addresses (not in effect), some name interfaces that are not here, one in 50 is the
// machine's dump as it stands (in effect).
std::string variedDump(const std::string& machine, const std::vector<std::string>& interfaces,
                       int n) {
  if (n % 50 == 0) return machine;
  std::string dump = machine;
  if (n % 5 == 1 && !interfaces.empty()) {
    for (const auto& name : interfaces) {
      replaceAll(dump, "\"" + name + "\"", "\"lvb" + std::to_string(n % 97) + "\"");
    }
    return dump;
  }
  // Another address on each interface, and a route of its own.
  const std::string address = "10." + std::to_string(n / 65536 % 256) + "." +
                              std::to_string(n / 256 % 256) + "." + std::to_string(n % 254 + 1);
  for (const auto& name : interfaces) {
    const std::string line = "set address name=\"" + name + "\" source=static addr=" + address +
                             " mask=255.255.0.0\nadd route prefix=172.16." +
                             std::to_string(n % 250) + ".0/24 interface=\"" + name +
                             "\" nexthop=" + address + " metric=" + std::to_string(n % 9) + "\n";
    replaceAll(dump, "\n# Interface IP Configuration for \"" + name + "\"\n\n",
               "\n# Interface IP Configuration for \"" + name + "\"\n\n" + line);
  }
  return dump;
}

// The interfaces a dump configures.
std::vector<std::string> interfacesOf(const std::string& dump) {
  std::vector<std::string> names;
  for (const auto& interface : status::normaliseDump(dump, "netsh").interfaces) {
    names.push_back(interface.name);
  }
  return names;
}

status::CurrentConfig currentConfig() {
  return status::CurrentConfig(status::normaliseDump(status::freshDump(), "netsh"));
}

void BM_StatusAfterAChange(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string pattern = (fs::temp_directory_path() / "lanvane-status-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    state.SkipWithError("cannot make a temporary directory");
    return;
  }
  const fs::path directory = pattern;
  const fs::path previous = fs::current_path();
  fs::current_path(directory);
  fs::create_directory("config");

  std::string machine;
  try {
    machine = status::freshDump();
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::vector<std::string> interfaces = interfacesOf(machine);
  std::string files = "[GLOBAL]\r\ncount=" + std::to_string(count) + "\r\n[CONFFILELIST]\r\n";
  std::string titles = "[CONFTITLELIST]\r\n";
  for (int n = 0; n < count; ++n) {
    const std::string key = std::to_string(n);
    files += key + "=netconfig" + key + ".txt\r\n";
    titles += key + "=place " + key + "\r\n";
    std::ofstream("config/netconfig" + key + ".txt", std::ios::binary)
        << variedDump(machine, interfaces, n);
  }
  std::ofstream("config/config.ini", std::ios::binary) << files << titles;

  std::vector<_NetConfig> configs;
  LoadCatalogue(TIniFile(CatalogueFilePath(), kCatalogueOpenPath),
                [&](std::unique_ptr<_NetConfig> config) { configs.push_back(std::move(*config)); });
  // The first status: every saved dump read and hashed.
  status::DigestCache cache;
  const size_t inEffect = status::configsInEffect(configs, currentConfig(), cache).size();
  const size_t reads = cache.reads();
  size_t invalid = 0;
  for (const auto& config : configs) {
    const auto digests = cache.digests(DumpFilePath(config));
    if (!digests || !digests->valid) ++invalid;
  }

  double netsh = 0;
  for (auto _ : state) {
    const double self = processCpuSeconds();
    const double children = childrenCpuSeconds();
    const auto found = status::configsInEffect(configs, currentConfig(), cache);
    const double childrenTaken = childrenCpuSeconds() - children;
    state.SetIterationTime(processCpuSeconds() - self + childrenTaken);
    netsh += childrenTaken;
    if (found.size() != inEffect) state.SkipWithError("the status changed while measured");
  }
  if (cache.reads() != reads) state.SkipWithError("saved dumps were read again");
  state.counters["in_effect"] = static_cast<double>(inEffect);
  state.counters["invalid"] = static_cast<double>(invalid);
  state.counters["netsh_ms"] =
      benchmark::Counter(netsh * 1e3 / static_cast<double>(state.iterations()));
  state.SetComplexityN(count);

  fs::current_path(previous);
  std::error_code ignored;
  fs::remove_all(directory, ignored);
}

BENCHMARK(BM_StatusAfterAChange)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
