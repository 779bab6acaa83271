// SPDX-License-Identifier: GPL-3.0-or-later
#include "Ownership.h"

#include <fcntl.h>
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "Parser.h"
#include "platform/Files.h"

namespace netsh {
namespace {

constexpr const char* kInterfacesFile = "/etc/lanvane/interfaces";

// The kinds of interface that people configure by hand.
constexpr std::array<std::string_view, 7> kUserKinds = {"veth",   "vlan",  "bond",   "macvlan",
                                                        "ipvlan", "dummy", "macvtap"};

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

std::string describeKind(const std::string& kind) {
  if (kind == "bridge") return "a bridge";
  if (kind == "tun") return "a tun/tap device";
  if (kind == "wireguard") return "a WireGuard tunnel";
  if (kind == "vrf") return "a VRF";
  static constexpr std::array<std::string_view, 12> kTunnels = {
      "ipip",   "gre", "gretap", "ip6gre", "ip6gretap", "sit",
      "ip6tnl", "vti", "vti6",   "vxlan",  "geneve",    "erspan"};
  if (std::find(kTunnels.begin(), kTunnels.end(), kind) != kTunnels.end())
    return "a tunnel (" + kind + ")";
  return "an interface of kind " + kind;
}

Ownership Ownership::fromText(const std::string& text, const std::string& file,
                              std::string* warning) {
  Ownership result;
  result.file_ = file;
  std::string_view rest = text;
  int number = 0;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = trim(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const auto blank = line.find_first_of(" \t");
    const auto word = line.substr(0, blank);
    const auto pattern =
        blank == std::string_view::npos ? std::string_view{} : trim(line.substr(blank));
    if ((word != "include" && word != "exclude") || pattern.empty() ||
        pattern.find_first_of(" \t") != std::string_view::npos) {
      if (warning->empty()) {
        *warning = file + ":" + std::to_string(number) +
                   ": not \"include PATTERN\" or \"exclude PATTERN\"; the line is ignored";
      }
      continue;
    }
    result.lines_.push_back({word == "include", std::string(pattern)});
  }
  return result;
}

Ownership Ownership::load(std::string* warning) {
  // secure_getenv: with file capabilities or set-user-ID, the caller's environment must not
  // choose which interfaces a privileged netsh touches.
  const char* chosen = secure_getenv("NETSH_INTERFACES");
  const std::string file = chosen && *chosen ? chosen : kInterfacesFile;
  std::string text;
  try {
    // /etc/lanvane/interfaces may be a link (configuration managers make them).
    text = files::readRegular(AT_FDCWD, file.c_str(), files::kReadLimit, true);
  } catch (const files::Error& error) {
    if (error.code() != ENOENT) *warning = "cannot read " + file + ": " + error.what();
    Ownership none;
    none.file_ = file;
    return none;
  }
  return fromText(text, file, warning);
}

std::optional<std::string> Ownership::leftOut(const KernelLink& link, const KernelState& state,
                                              nm::Role role) const {
  for (const auto& line : lines_) {
    if (fnmatch(line.pattern.c_str(), link.name.c_str(), 0) == 0) {
      if (line.include) return std::nullopt;
      return "excluded in " + file_;
    }
  }
  if (link.loopback) return "the loopback interface";
  if (link.master != 0) {
    const auto* master = state.link(link.master);
    return "a port of " +
           (master ? quote(master->name) : "interface " + std::to_string(link.master));
  }
  // What a network manager configures: NetworkManager with a connection of its own,
  // systemd-networkd from a .network file.
  if (role == nm::Role::Managed || !link.networkdFile.empty()) return std::nullopt;
  if (link.kind.empty() ||
      std::find(kUserKinds.begin(), kUserKinds.end(), link.kind) != kUserKinds.end()) {
    return std::nullopt;
  }
  auto why = describeKind(link.kind);
  if (role == nm::Role::External) why += " that NetworkManager only watches";
  return why;
}

}  // namespace netsh
