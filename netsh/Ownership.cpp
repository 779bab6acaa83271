// SPDX-License-Identifier: GPL-3.0-or-later
#include "Ownership.h"

#include <fcntl.h>
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>

#include <linux/rtnetlink.h>

#include "Parser.h"
#include "platform/Files.h"

namespace netsh {
namespace {

// Decides which interfaces, routing tables, policy rules and routes configurations hold and which
// belong to other programs. Ownership keeps the parsed lines of the interfaces file in file order;
// load() hands the file's text to fromText(), and leftOut() and numbered() scan the lines so that
// the first match decides. MachineOwners works out once, in its constructor, which tables have
// routes only through left-out interfaces, and its rule(), route() and table() answer from the
// file's lines first and that map second. dumpLine() writes the map's table numbers and the file's
// numbered lines as one comment, and fromDump() rebuilds a judge from it.
constexpr const char* kInterfacesFile = "/etc/lanvane/interfaces";

// The kinds of interface that people configure by hand.
constexpr std::array<std::string_view, 7> kUserKinds = {"veth",   "vlan",  "bond",   "macvlan",
                                                        "ipvlan", "dummy", "macvtap"};

// The result is a view into the caller's text, which must outlive it. A carriage return is dropped
// at the end only, so files with CRLF line ends read like others.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// A number written plainly in decimal (no sign, no blanks) that fits 32 bits.
std::optional<std::uint32_t> decimal(std::string_view text) {
  // 4294967295 has ten digits, so longer text cannot be meant, and ten digits cannot overflow the
  // 64-bit sum below.
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still be too large: 4294967296 passes the length test and stops here.
  if (value > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The protocols up to "static" are the kernel's and what a person sets (ip, a script, netsh);
// those past it are routing daemons' and other programs' tags (bird, zebra, dhcp, keepalived...).
constexpr int kLastHandProtocol = 4;  // RTPROT_STATIC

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
  // Kinds without a phrase above keep the kernel's word: "team" gives "an interface of kind team".
  return "an interface of kind " + kind;
}

// A malformed line is left out and the rest still count. `warning` must point to a string; the
// first bad line fills it, and later ones leave it as it is.
Ownership Ownership::fromText(const std::string& text, const std::string& file,
                              std::string* warning) {
  Ownership result;
  result.file_ = file;
  std::string_view rest = text;
  int number = 0;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    auto line = trim(rest.substr(0, end));
    // The last line may lack its newline: `end` is then npos and the rest is used up, which ends
    // the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    // Blank and comment lines count too, so that the warning gives the file's own line number.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const auto blank = line.find_first_of(" \t");
    const auto word = line.substr(0, blank);
    const auto after =
        blank == std::string_view::npos ? std::string_view{} : trim(line.substr(blank));
    // A second blank separates the numbered form from the pattern form, so a pattern cannot
    // contain blanks: "include eth0 eth1" is read as a numbered line and refused.
    const auto gap = after.find_first_of(" \t");
    Line parsed;
    parsed.include = word == "include";
    bool good = word == "include" || word == "exclude";
    if (gap == std::string_view::npos) {
      // "include PATTERN"
      parsed.pattern = std::string(after);
      good = good && !after.empty();
    } else {
      // "include table N", "exclude rule N"
      const auto what = after.substr(0, gap);
      // Any word other than "table" becomes Rule for now; the test of `what` below refuses the
      // line unless it is "rule".
      parsed.kind = what == "table" ? Line::Kind::Table : Line::Kind::Rule;
      const auto value = decimal(trim(after.substr(gap)));
      good = good && (what == "table" || what == "rule") && value &&
             (parsed.kind == Line::Kind::Rule || *value != 0);
      parsed.number = value.value_or(0);
    }
    if (!good) {
      if (warning->empty()) {
        *warning = file + ":" + std::to_string(number) +
                   ": not \"include PATTERN\", \"exclude PATTERN\", \"include table N\", "
                   "\"exclude table N\", \"include rule N\" or \"exclude rule N\"; the line is "
                   "ignored";
      }
      continue;
    }
    result.lines_.push_back(std::move(parsed));
  }
  return result;
}

Ownership Ownership::load(std::string* warning) {
  // secure_getenv: with file capabilities or set-user-ID, the caller's environment must not
  // choose which interfaces a privileged netsh touches.
  const char* chosen = secure_getenv("NETSH_INTERFACES");
  // An empty variable counts as unset.
  const std::string file = chosen && *chosen ? chosen : kInterfacesFile;
  std::string text;
  try {
    // /etc/lanvane/interfaces may be a link (configuration managers make them).
    text = files::readRegular(AT_FDCWD, file.c_str(), files::kReadLimit, true);
  } catch (const files::Error& error) {
    // A missing file is normal and stays silent; other failures warn. Either way the result has no
    // lines but keeps the path for messages.
    if (error.code() != ENOENT) *warning = "cannot read " + file + ": " + error.what();
    Ownership none;
    none.file_ = file;
    return none;
  }
  return fromText(text, file, warning);
}

std::optional<std::string> Ownership::leftOut(const KernelLink& link, const KernelState& state,
                                              nm::Role role) const {
  // The file comes before the built-in tests, so an "include" line can hold even the loopback
  // interface or a bridge's port.
  for (const auto& line : lines_) {
    if (line.kind != Line::Kind::Interface) continue;
    // Without flags "*" matches any characters, so "eth*" covers both "eth0" and "eth0.5".
    if (fnmatch(line.pattern.c_str(), link.name.c_str(), 0) == 0) {
      if (line.include) return std::nullopt;
      return "excluded in " + file_;
    }
  }
  if (link.loopback) return "the loopback interface";
  // This stands before the test for a network manager: a port is left out even when a manager
  // configures it.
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

namespace netsh {

std::optional<bool> Ownership::numbered(Line::Kind kind, std::uint32_t number) const {
  for (const auto& line : lines_) {
    // The first line for a number wins: "include rule 100" followed by "exclude rule 100" gives
    // true.
    if (line.kind == kind && line.number == number) return line.include;
  }
  return std::nullopt;
}

std::optional<bool> Ownership::table(std::uint32_t number) const {
  return numbered(Line::Kind::Table, number);
}

std::optional<bool> Ownership::rulePriority(std::uint32_t priority) const {
  return numbered(Line::Kind::Rule, priority);
}

// The lines are rebuilt from their parsed parts in file order, with single blanks, so fromText()
// can read them again.
std::vector<std::string> Ownership::machineLines() const {
  std::vector<std::string> result;
  for (const auto& line : lines_) {
    if (line.kind == Line::Kind::Interface) continue;
    result.push_back(std::string(line.include ? "include " : "exclude ") +
                     (line.kind == Line::Kind::Table ? "table " : "rule ") +
                     std::to_string(line.number));
  }
  return result;
}

MachineOwners::MachineOwners(const Ownership& rule, const KernelState& state,
                             const std::function<bool(const std::string&)>& leftOut)
    : rule_(rule), leftOut_(leftOut) {
  // A table other than the kernel's own three is a program's when some route of it goes through
  // an interface that configurations leave out and none through one they hold: wg-quick's
  // 51820, tailscale's 52. A user's table through eth0 stays the user's, and so does one that
  // mixes both (its routes through the tunnel stay the tunnel's, as every route of it does).
  std::map<std::uint32_t, std::set<std::string>> through;
  std::set<std::uint32_t> held;
  for (const auto& route : state.routes) {
    // Routes of other types name no interface to judge by. Testing for table <= 0 here keeps the
    // cast to unsigned below in range.
    if (route.type != RTN_UNICAST || route.table <= 0 || route.table == RT_TABLE_DEFAULT ||
        route.table == RT_TABLE_MAIN || route.table == RT_TABLE_LOCAL) {
      continue;
    }
    const auto* link = state.link(route.ifindex);
    // A route through an unknown interface or the loopback one speaks for neither side.
    if (!link || link->loopback) continue;
    const auto table = static_cast<std::uint32_t>(route.table);
    if (leftOut_ && leftOut_(link->name)) {
      through[table].insert(link->name);
    } else {
      held.insert(table);
    }
  }
  for (const auto& [table, names] : through) {
    // One route through a held interface is enough to keep the whole table with the
    // configurations.
    if (held.count(table)) continue;
    std::vector<std::string> quoted;
    for (const auto& name : names) quoted.push_back(quote(name));
    std::string list;
    for (std::size_t i = 0; i < quoted.size(); ++i) list += (i ? ", " : "") + quoted[i];
    tables_[table] = list;
  }
}

std::optional<std::string> MachineOwners::table(std::uint32_t number) const {
  // The file overrules the routes: "include table 52" returns nothing even when 52 is in tables_.
  if (const auto said = rule_.table(number)) {
    if (*said) return std::nullopt;
    return "table " + std::to_string(number) + ", excluded in " + rule_.file();
  }
  const auto it = tables_.find(number);
  if (it == tables_.end()) return std::nullopt;
  return "table " + std::to_string(number) + ", whose routes go through " + it->second;
}

std::optional<std::string> MachineOwners::rule(const Rule& rule) const {
  if (const auto said = rule_.rulePriority(rule.priority)) {
    if (*said) return std::nullopt;
    return "excluded in " + rule_.file();
  }
  for (const auto* name : {&rule.iif, &rule.oif}) {
    // leftOut_ is empty in a default object and after fromDump(), and calling an empty
    // std::function throws.
    if (!name->empty() && leftOut_ && leftOut_(*name)) return "names " + quote(*name);
  }
  if (rule.action == Rule::Action::Table) {
    if (auto why = table(rule.table)) return "looks up " + *why;
  }
  if (rule.fwmark) return "selects by firewall mark";
  return std::nullopt;
}

std::optional<std::string> MachineOwners::rule(const KernelRule& rule) const {
  // This comes before the file's lines, so "include rule" cannot claim a rule that a script has no
  // words for.
  if (!rule.plain) return "says more than a script can";
  // Only an "include" ends the matter here. An "exclude" goes on, and a foreign protocol tag is
  // then given as the reason first.
  if (const auto said = rule_.rulePriority(rule.rule.priority); said && *said) return std::nullopt;
  if (rule.protocol > kLastHandProtocol) return "made by protocol " + std::to_string(rule.protocol);
  return this->rule(rule.rule);
}

std::optional<std::string> MachineOwners::route(const Route& route) const {
  if (auto why = table(route.table)) return "in " + *why;
  return std::nullopt;
}

std::optional<std::string> MachineOwners::route(const KernelRoute& route) const {
  // Any line of the file about this table, include or exclude, sets the protocol tag aside and
  // leaves the decision to table().
  if (route.protocol > kLastHandProtocol && !rule_.table(static_cast<std::uint32_t>(route.table)))
    return "made by protocol " + std::to_string(route.protocol);
  return this->route(route.toRoute());
}

namespace {
constexpr std::string_view kOwnersLine = "# Owners: ";
}  // namespace

// The table numbers go out without their interfaces. Parts are joined with "; ", which fromDump()
// splits again.
std::string MachineOwners::dumpLine() const {
  std::vector<std::string> parts;
  if (!tables_.empty()) {
    std::string tables = "tables=";
    for (auto it = tables_.begin(); it != tables_.end(); ++it) {
      tables += (it == tables_.begin() ? "" : ",") + std::to_string(it->first);
    }
    parts.push_back(tables);
  }
  for (auto& line : rule_.machineLines()) parts.push_back(std::move(line));
  if (parts.empty()) return {};
  std::string text(kOwnersLine);
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "; " : "") + parts[i];
  return text;
}

MachineOwners MachineOwners::fromDump(std::string_view text) {
  MachineOwners result;
  std::size_t at = 0;
  while ((at = text.find(kOwnersLine, at)) != std::string_view::npos) {
    // The marker counts only at the start of a line; a match further in is passed over by
    // searching on from the next byte.
    if (at == 0 || text[at - 1] == '\n') break;
    ++at;
  }
  if (at == std::string_view::npos) return result;
  auto line = text.substr(at + kOwnersLine.size());
  line = trim(line.substr(0, line.find('\n')));
  std::string lines;
  while (!line.empty()) {
    const auto end = line.find(';');
    const auto part = trim(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    if (part.starts_with("tables=")) {
      auto list = part.substr(7);
      while (!list.empty()) {
        const auto comma = list.find(',');
        // A malformed number is dropped silently. The key alone marks the table as a program's;
        // the dump line does not say which interfaces it uses.
        if (const auto table = decimal(list.substr(0, comma))) result.tables_[*table] = "";
        list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
      }
    } else {
      // Every other part is in the interfaces file's syntax already, so one per line is all that
      // fromText() needs.
      lines += std::string(part) + "\n";
    }
  }
  std::string ignored;
  result.rule_ = Ownership::fromText(lines, "the dump", &ignored);
  return result;
}

}  // namespace netsh
