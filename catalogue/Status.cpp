// SPDX-License-Identifier: GPL-3.0-or-later
#include "catalogue/Status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The digest functions are compiled into this file (xxhash's header-only mode).
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "Builder.h"
#include "Compare.h"
#include "Ownership.h"
#include "Parser.h"
#include "catalogue/Actions.h"
#include "catalogue/Common.h"
#include "platform/Files.h"
#include "platform/SysUtils.h"

namespace status {
namespace {

using netsh::asWantedSpeaks;

// The 128-bit XXH3 digest of an interface's name, settings and DNS servers, each field
// length-prefixed so that no two different interfaces give the same input. It is a key for
// comparing the user's own dumps within one run, never stored: a fast non-cryptographic digest
// is what it takes (and spares every lanvanectl start loading a cryptography library).
Digest digestOf(const InterfaceSettings& interface, const std::optional<std::string>& dns) {
  std::string input;
  const auto field = [&input](std::string_view text) {
    const std::uint64_t size = text.size();
    input.append(reinterpret_cast<const char*>(&size), sizeof size);
    input.append(text);
  };
  field(interface.name);
  for (const auto& setting : interface.settings) field(setting);
  if (dns) field(*dns);
  const XXH128_hash_t hash = XXH3_128bits(input.data(), input.size());
  Digest digest{};
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, hash);
  static_assert(sizeof canonical.digest == std::tuple_size_v<Digest>);
  std::memcpy(digest.data(), canonical.digest, digest.size());
  return digest;
}

}  // namespace

NormalisedDump normaliseDump(std::string_view text, const std::string& file) {
  const auto parsed = netsh::parseScript(text, file);
  auto built = netsh::buildConfig(parsed.commands);
  // Rules and routes of another type are the machine's wherever they are kept (the kernel, or a
  // NetworkManager connection, which a dump lists under its interface): they compare as such.
  auto& machine = built.config;
  for (auto& interface : machine.interfaces) {
    for (const auto& rule : interface.rules) netsh::addOnce(machine.rules, rule);
    interface.rules.clear();
    std::erase_if(interface.routes, [&](const netsh::Route& route) {
      if (route.type == netsh::RouteType::Unicast) return false;
      netsh::addOnce(machine.routes, route);
      return true;
    });
  }
  NormalisedDump dump;
  dump.machineWideDns = netsh::hasMachineWideDnsNote(text);
  const auto& builtErrors = built.errors;
  for (const auto* errors : {&parsed.errors, &builtErrors}) {
    for (const auto& error : *errors) dump.errors.push_back(error.toString());
  }
  if (built.config.reset) {
    dump.machine = netsh::machineSettingsOf(built.config);
    auto parts = std::make_shared<netsh::NetConfig>();
    parts->routes = built.config.routes;
    parts->rules = built.config.rules;
    dump.machineParts = std::move(parts);
  }
  dump.owners = std::make_shared<netsh::MachineOwners>(netsh::MachineOwners::fromDump(text));
  for (const auto& interface : built.config.interfaces) {
    dump.interfaces.push_back(
        {interface.name, netsh::settingsOf(interface), netsh::dnsSettingOf(interface)});
  }
  return dump;
}

DumpDigests digestsOf(const NormalisedDump& dump) {
  DumpDigests digests;
  digests.valid = dump.errors.empty();
  digests.machine = dump.machine;
  digests.machineParts = dump.machineParts;
  for (const auto& interface : dump.interfaces)
    digests.interfaces.push_back(
        {interface.name, digestOf(interface, interface.dns), interface.dns});
  return digests;
}

std::size_t CurrentConfig::DigestHash::operator()(const Digest& digest) const {
  std::size_t hash;
  std::memcpy(&hash, digest.data(), sizeof hash);
  return hash;
}

CurrentConfig::CurrentConfig(NormalisedDump current)
    : current_(std::move(current)), fileDns_(current_.machineWideDns) {
  // A resolver file is machine-wide, and the dump lists its servers under one interface; a
  // resolver service (or NetworkManager) gives every interface its own.
  if (fileDns_) {
    const auto it = std::find_if(current_.interfaces.begin(), current_.interfaces.end(),
                                 [](const InterfaceSettings& i) {
                                   return i.dns.has_value() && *i.dns != netsh::kDnsFromDhcp;
                                 });
    if (it != current_.interfaces.end()) machineDns_ = it->dns;
  }
  // Each interface as a saved dump may give it: without DNS servers, and with those in use;
  // where DNS lives in the file, "set dns source=dhcp" leaves it alone.
  // The MTU and IPv6's mode count only where a dump speaks of them: each interface also as a
  // dump that leaves either or both unsaid gives it.
  for (const auto& interface : current_.interfaces) {
    names_.insert(interface.name);
    std::set<std::vector<std::string>> kept;
    for (const std::vector<std::string>& speaks :
         {std::vector<std::string>{}, {"mtu "}, {"IPv6 "}, {"mtu ", "IPv6 "}}) {
      auto variant = interface;
      variant.settings = asWantedSpeaks(interface.settings, speaks);
      if (!kept.insert(variant.settings).second) continue;
      digests_.insert(digestOf(variant, std::nullopt));
      if (const auto& dns = dnsOf(interface)) digests_.insert(digestOf(variant, dns));
      if (fileDns_) digests_.insert(digestOf(variant, std::string(netsh::kDnsFromDhcp)));
    }
  }
}

const std::vector<std::string>& CurrentConfig::machine() const {
  static const std::vector<std::string> none;
  return current_.machine ? *current_.machine : none;
}

std::optional<std::vector<std::string>> CurrentConfig::machineOf(
    const std::optional<std::vector<std::string>>& settings,
    const std::shared_ptr<const netsh::NetConfig>& parts) const {
  if (!settings || !parts || !current_.owners) return settings;
  const auto& owners = *current_.owners;
  const bool anyOwned =
      std::any_of(parts->rules.begin(), parts->rules.end(),
                  [&](const netsh::Rule& rule) { return owners.rule(rule).has_value(); }) ||
      std::any_of(parts->routes.begin(), parts->routes.end(),
                  [&](const netsh::Route& route) { return owners.route(route).has_value(); });
  if (!anyOwned) return settings;
  netsh::NetConfig kept;
  for (const auto& rule : parts->rules) {
    if (!owners.rule(rule)) kept.rules.push_back(rule);
  }
  for (const auto& route : parts->routes) {
    if (!owners.route(route)) kept.routes.push_back(route);
  }
  return netsh::machineSettingsOf(kept);
}

bool CurrentConfig::changesMachineDns(const std::optional<std::string>& dns) const {
  return machineDns_ && dns && *dns != netsh::kDnsFromDhcp && *dns != *machineDns_;
}

const std::optional<std::string>& CurrentConfig::dnsOf(const InterfaceSettings& interface) const {
  return interface.dns ? interface.dns : machineDns_;
}

bool CurrentConfig::inEffect(const DumpDigests& saved) const {
  if (!saved.valid) return false;
  if (const auto wanted = machineOf(saved.machine, saved.machineParts);
      wanted && *wanted != machine()) {
    return false;
  }
  bool anyHere = false;
  for (const auto& interface : saved.interfaces) {
    if (names_.contains(interface.name)) {
      if (!digests_.contains(interface.digest)) return false;
      anyHere = true;
    } else if (changesMachineDns(interface.dns)) {
      return false;  // its servers still go to the resolver file
    }
  }
  // A dump none of whose interfaces is here describes nothing here: applying it fails.
  return anyHere;
}

bool CurrentConfig::anyPresent(const NormalisedDump& saved) const {
  return std::any_of(saved.interfaces.begin(), saved.interfaces.end(),
                     [this](const InterfaceSettings& i) { return names_.contains(i.name); });
}

std::vector<InterfaceChanges> CurrentConfig::changes(const NormalisedDump& saved) const {
  std::vector<InterfaceChanges> result;
  for (const auto& wanted : saved.interfaces) {
    const auto now =
        std::find_if(current_.interfaces.begin(), current_.interfaces.end(),
                     [&](const InterfaceSettings& i) { return i.name == wanted.name; });
    InterfaceChanges changes{wanted.name, now == current_.interfaces.end(), {}, {}};
    if (changes.missing) {
      // Left out, but for its servers, which still go to a machine-wide resolver file.
      if (changesMachineDns(wanted.dns)) {
        changes.removed.push_back(*machineDns_);
        changes.added.push_back(*wanted.dns);
      }
      result.push_back(std::move(changes));
      continue;
    }
    // Where DNS lives in the resolver file, "set dns source=dhcp" leaves it alone.
    const bool speaksDns = wanted.dns && !(fileDns_ && *wanted.dns == netsh::kDnsFromDhcp);
    auto change = netsh::changeOf(now->settings, dnsOf(*now), wanted.settings,
                                  speaksDns ? wanted.dns : std::nullopt);
    changes.removed = std::move(change.removed);
    changes.added = std::move(change.added);
    if (!changes.removed.empty() || !changes.added.empty()) result.push_back(std::move(changes));
  }
  if (const auto wanted = machineOf(saved.machine, saved.machineParts);
      wanted && *wanted != machine()) {
    auto change = netsh::machineChangeOf(machine(), *wanted);
    InterfaceChanges changes{{}, false, std::move(change.removed), std::move(change.added), true};
    result.push_back(std::move(changes));
  }
  return result;
}

std::optional<DumpDigests> DigestCache::digests(const std::string& path) {
  // As the catalogue reads dumps: never through a link, regular files only (a FIFO in its place
  // must not block the check), at most 16 MiB.
  constexpr off_t kDumpLimit = 16 << 20;
  const auto nanoseconds = [](const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  const auto stampOf = [&](const struct stat& info) {
    return Stamp{info.st_size, nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
  };
  const auto cached = [&](const struct stat& info) -> std::optional<DumpDigests> {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(std::tuple{info.st_dev, info.st_ino});
    if (found != entries_.end() && found->second.stamp == stampOf(info)) {
      return found->second.digests;
    }
    return std::nullopt;
  };
  // A file known already is only looked at (lstat: a link is never followed); one status of many
  // saved dumps is mostly that.
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kDumpLimit) {
    return std::nullopt;
  }
  if (auto known = cached(info)) return known;
  const files::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0 || fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_size > kDumpLimit) {
    return std::nullopt;
  }
  // What was opened may be another file by now.
  if (auto known = cached(info)) return known;
  const auto key = std::tuple{info.st_dev, info.st_ino};
  const Stamp stamp = stampOf(info);
  // Read and hashed outside the lock: other threads go on with the files they need.
  std::optional<std::string> text;
  try {
    text = files::readAll(fd.get());
  } catch (const files::Error&) {
    return std::nullopt;
  }
  DumpDigests digests = digestsOf(normaliseDump(*text, path));
  const std::lock_guard lock(mutex_);
  ++reads_;
  entries_[key] = Entry{stamp, digests};
  return digests;
}

std::size_t DigestCache::reads() const {
  const std::lock_guard lock(mutex_);
  return reads_;
}

std::string freshDump() {
  return NetshOutput({"interface", "ip", "dump"});
}

std::string differenceLine(const CurrentConfig& current, const NormalisedDump& saved) {
  std::string line;
  std::size_t more = 0;
  for (const InterfaceChanges& interface : current.changes(saved)) {
    const std::size_t count = interface.removed.size() + interface.added.size();
    if (count == 0) continue;
    if (!line.empty()) {
      more += count;
      continue;
    }
    line = interface.machine ? std::string("routes through no interface and rules")
                             : interface.name + (interface.missing ? " (not here)" : "");
    std::string_view separator = ": ";
    std::size_t shown = 0;
    if (!interface.removed.empty()) {
      line += std::string(separator) + "- " + interface.removed.front();
      separator = ", ";
      ++shown;
    }
    if (!interface.added.empty()) {
      line += std::string(separator) + "+ " + interface.added.front();
      ++shown;
    }
    more += count - shown;
  }
  if (more > 0) line += ", and " + std::to_string(more) + " more";
  return line;
}

std::vector<_NetConfig> configsInEffect(const std::vector<_NetConfig>& configs,
                                        const CurrentConfig& current, DigestCache& cache) {
  std::vector<_NetConfig> found;
  for (const auto& config : configs) {
    if (!isBareFileName(config.fileName)) continue;
    const auto digests = cache.digests(DumpFilePath(config));
    if (digests && current.inEffect(*digests)) found.push_back(config);
  }
  return found;
}

}  // namespace status
