// SPDX-License-Identifier: GPL-3.0-or-later
#include "Dump.h"

#include <algorithm>

#include "Parser.h"

namespace netsh {
namespace {

// The banner and pushd line that open a context.
void section(std::string& out, const char* title, const char* context) {
  // The title sits between two comment rules, and the pushd stays open when this returns, so
  // whoever calls it must write the matching popd after the context's last line.
  out += "# ----------------------------------\n# ";
  out += title;
  out += "\n# ----------------------------------\npushd ";
  out += context;
  out += "\n\n";
}

// What an address holds beyond its prefix and peer, as " key=value" words.
std::string addressFlags(const Address& address) {
  // Each word brings its own leading space, so the result can be appended straight after an
  // address, and an address with nothing to add yields an empty string.
  std::string out;
  if (address.noPrefixRoute) out += " noprefixroute=yes";
  if (address.noDad) out += " nodad=yes";
  if (address.home) out += " home=yes";
  if (address.metric != 0) out += " metric=" + std::to_string(address.metric);
  if (!address.label.empty()) out += " label=" + quote(address.label);
  if (address.broadcast) out += " broadcast=" + address.broadcast->toString();
  if (address.deprecated) out += " preferredlifetime=0";
  return out;
}

// An interface's IPv4 addresses (or source=dhcp, or addr=none) and default gateways.
void ipv4Block(std::string& out, const InterfaceConfig& interface) {
  const auto name = quote(interface.name);
  const auto addresses = interface.addressesOf(Family::V4);
  // `source` carries its own leading space and is empty on "add" lines, so "set" with "
  // source=static" and "add" with "" share one layout.
  auto addressLine = [&](const char* verb, const char* source, const Address& address) {
    out += verb;
    out += " address name=";
    out += name;
    out += source;
    out += " addr=";
    out += address.prefix.address.toString();
    out += " mask=";
    out += prefixToMask(address.prefix.length);
    if (address.peer) {
      out += " peer=";
      out += address.peer->toString();
    }
    out += addressFlags(address);
    out += '\n';
  };
  // Index of the first address not yet written. With DHCP it stays 0, so the addresses held beside
  // the lease all become "add" lines; otherwise the first goes into the "set" line. Three static
  // addresses thus give one "set" and two "add" lines.
  std::size_t next = 0;
  if (interface.dhcp4) {
    out += "set address name=" + name + " source=dhcp\n";
  } else if (addresses.empty()) {
    out += "set address name=" + name + " source=static addr=none\n";
  } else {
    addressLine("set", " source=static", *addresses[0]);
    next = 1;
  }
  for (; next < addresses.size(); ++next) addressLine("add", "", *addresses[next]);
  bool firstGateway = true;
  for (const auto& route : interface.routes) {
    // routeLines skips routes by this same test, so each route is printed in one place only;
    // change both together. The gateway is dereferenced below without a check, so the test must
    // hold only for routes that have one.
    if (!route.isGatewayLine()) continue;
    out += (firstGateway ? "set address name=" : "add address name=") + name +
           " gateway=" + route.gateway->toString() + " gwmetric=" + std::to_string(route.metric) +
           "\n";
    firstGateway = false;
  }
}

// Declared ahead because routeLines and machineLines call it before its definition.
void ruleLine(std::string& out, const Rule& rule, const std::string& name);

// One "add route" line; `name` is the quoted interface, empty for a route through none.
void routeLine(std::string& out, const Route& route, const std::string& name) {
  out += "add route prefix=";
  out += route.destination.toString();
  if (!name.empty()) {
    out += " interface=";
    out += name;
  }
  if (route.gateway) {
    out += " nexthop=";
    out += route.gateway->toString();
    if (!route.nexthops.empty()) out += " weight=" + std::to_string(route.weight);
  }
  // The metric is written even when it is 0; the fields after it are left out at their default
  // values.
  out += " metric=";
  out += std::to_string(route.metric);
  if (route.source) {
    out += " src=";
    out += route.source->toString();
  }
  if (route.onlink) out += " onlink=yes";
  if (route.type != RouteType::Unicast) out += std::string(" type=") + routeTypeName(route.type);
  if (route.table != kMainTable) out += " table=" + std::to_string(route.table);
  if (route.tos != 0) out += " tos=" + std::to_string(route.tos);
  if (route.mtu != 0) out += " mtu=" + std::to_string(route.mtu);
  if (route.advmss != 0) out += " advmss=" + std::to_string(route.advmss);
  if (route.initcwnd != 0) out += " initcwnd=" + std::to_string(route.initcwnd);
  if (route.preference != RoutePreference::Medium) {
    out += std::string(" pref=") + routePreferenceName(route.preference);
  }
  if (route.keepsProtocolTag()) out += " proto=" + routeProtocolName(route.protocol);
  if (route.expires != 0) out += " validlifetime=" + std::to_string(route.expires);
  // The further hops come last because weight=, interface= and onlink= can occur several times on
  // a line: after one of these nexthop= words they belong to that hop. A hop without a gateway is
  // written as "none", so that its group still starts with nexthop=.
  for (const auto& hop : route.nexthops) {
    out += " nexthop=" + (hop.gateway ? hop.gateway->toString() : std::string("none")) +
           " weight=" + std::to_string(hop.weight);
    if (!hop.interface.empty()) out += " interface=" + quote(hop.interface);
    if (hop.onlink) out += " onlink=yes";
  }
  out += '\n';
}

// The interface's routes of one family, default gateways of IPv4 aside.
void routeLines(std::string& out, const InterfaceConfig& interface, Family family) {
  const auto name = quote(interface.name);
  for (const auto& route : interface.routes) {
    if (route.family() != family || route.isGatewayLine()) continue;
    routeLine(out, route, name);
  }
  for (const auto& rule : interface.rules) {
    if (rule.family == family) ruleLine(out, rule, name);
  }
}

// The machine's routes through no interface and its rules, of one family.
void machineLines(std::string& out, const NetConfig& config, Family family) {
  bool any = false;
  // Written just before the first entry, so a family with no such routes or rules gets no heading.
  auto heading = [&] {
    if (!any) out += "\n# Routes through no interface and rules\n\n";
    any = true;
  };
  for (const auto& route : config.routes) {
    if (route.family() != family) continue;
    heading();
    routeLine(out, route, {});
  }
  for (const auto& rule : config.rules) {
    if (rule.family != family) continue;
    heading();
    ruleLine(out, rule, {});
  }
}

// One "add rule" line; `name` is the quoted interface that holds it, empty for the machine's.
void ruleLine(std::string& out, const Rule& rule, const std::string& name) {
  out += "add rule";
  if (!name.empty()) out += " interface=" + name;
  out += " priority=" + std::to_string(rule.priority);
  if (rule.invert) out += " not=yes";
  if (rule.from) out += " from=" + rule.from->toString();
  if (rule.to) out += " to=" + rule.to->toString();
  if (!rule.iif.empty()) out += " iif=" + quote(rule.iif);
  if (!rule.oif.empty()) out += " oif=" + quote(rule.oif);
  // The mark is optional, so a rule on mark 0 prints fwmark=0 while a rule without a mark prints
  // nothing. A mask of all ones is implied; mark 16 with mask 255 prints as fwmark=16/255, both in
  // decimal.
  if (rule.fwmark) {
    out += " fwmark=" + std::to_string(*rule.fwmark);
    if (rule.fwmask != 0xffffffffu) out += "/" + std::to_string(rule.fwmask);
  }
  if (rule.tos != 0) out += " tos=" + std::to_string(rule.tos);
  // A line carries either table= or action=, never both: a rule that looks up a table is
  // recognised by its table= alone.
  if (rule.action == Rule::Action::Table) {
    out += " table=" + std::to_string(rule.table);
  } else {
    out += std::string(" action=") + ruleActionName(rule.action);
  }
  out += '\n';
}

// The interface's DNS servers, when it has any to say.
void dnsLines(std::string& out, const InterfaceConfig& interface) {
  // Unset differs from set but empty: the first prints no line at all, the second prints addr=none
  // below.
  if (!interface.dns) return;
  const auto name = quote(interface.name);
  const auto& dns = *interface.dns;
  // Built once and appended to whichever "set dns" line is chosen, so the search domains and
  // options are kept with DHCP and with no servers too. Two domains a and b give " search=a,b".
  std::string lists;
  auto list = [&](const char* key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    lists += std::string(" ") + key + "=";
    for (std::size_t i = 0; i < items.size(); ++i) lists += (i ? "," : "") + items[i];
  };
  list("search", dns.search);
  list("options", dns.options);
  // Returns early, so any servers listed beside DHCP are not printed.
  if (dns.dhcp) {
    out += "set dns name=" + name + " source=dhcp register=PRIMARY" + lists + "\n";
    return;
  }
  if (dns.servers.empty()) {
    out += "set dns name=" + name + " source=static addr=none register=PRIMARY" + lists + "\n";
    return;
  }
  out += "set dns name=" + name + " source=static addr=" + dns.servers[0] + " register=PRIMARY" +
         lists + "\n";
  // The first server is in the "set" line, and index= counts from 1, so the second server, at i =
  // 1, gets index=2.
  for (std::size_t i = 1; i < dns.servers.size(); ++i) {
    out += "add dns name=" + name + " addr=" + dns.servers[i] + " index=" + std::to_string(i + 1) +
           "\n";
  }
}

}  // namespace

std::string formatDump(const NetConfig& config) {
  // Room for the whole text at once (lines are shorter than this on average), so that a dump of
  // thousands of lines is not copied over and over while it grows.
  std::size_t lines = 0;
  for (const auto& interface : config.interfaces) {
    lines += interface.addresses.size() + interface.routes.size() + 16;
  }
  std::string out;
  // Only an estimate: the 16 spare lines per interface stand for headings, notes, rules and DNS.
  // One interface with 2 addresses and 3 routes counts 21 lines and reserves 2016 bytes; a longer
  // text still grows as needed.
  out.reserve(lines * 96);
  section(out, "Interface IP Configuration", "interface ip");
  if (!config.dnsNote.empty()) out += "# " + config.dnsNote + "\n";
  if (!config.leftOut.empty()) {
    out += "# Left out, run by other programs:";
    for (std::size_t i = 0; i < config.leftOut.size(); ++i)
      out += (i ? ", " : " ") + config.leftOut[i];
    out += "\n";
  }
  if (!config.othersHold.empty()) {
    out += "# Left alone, other programs' rules and routes:";
    for (std::size_t i = 0; i < config.othersHold.size(); ++i)
      out += (i ? ", " : " ") + config.othersHold[i];
    out += "\n";
  }
  // Unlike the notes above, this is written as it stands with no "# " put before it, so the string
  // must already be a complete script line.
  if (!config.ownersLine.empty()) out += config.ownersLine + "\n";
  for (const auto& interface : config.interfaces) {
    out += "\n# Interface IP Configuration for " + quote(interface.name) + "\n\n";
    for (const auto& note : interface.notes) out += "# " + note + "\n";
    ipv4Block(out, interface);
    if (interface.mtu) {
      out += "set subinterface interface=" + quote(interface.name) +
             " mtu=" + std::to_string(*interface.mtu) + "\n";
    }
    routeLines(out, interface, Family::V4);
    // DNS lines are written here only, whatever the family of the servers; the IPv6 part has none.
    dnsLines(out, interface);
  }
  machineLines(out, config, Family::V4);
  out += "\n\npopd\n# End of interface IP configuration\n";

  bool anyV6 = false;
  // Opens the IPv6 context at its first use and does nothing afterwards. The flag also decides on
  // the closing popd, so pushd and popd stay paired, and a configuration without IPv6 gets
  // neither.
  auto openV6 = [&] {
    if (anyV6) return;
    out += "\n";
    section(out, "Interface IPv6 Configuration", "interface ipv6");
    anyV6 = true;
  };
  for (const auto& interface : config.interfaces) {
    // A set IPv6 mode is enough, even without addresses, routes or rules, since the mode has a
    // line of its own.
    const bool hasV6 = interface.ipv6 || !interface.addressesOf(Family::V6).empty() ||
                       std::any_of(interface.routes.begin(), interface.routes.end(),
                                   [](const Route& r) { return r.family() == Family::V6; }) ||
                       std::any_of(interface.rules.begin(), interface.rules.end(),
                                   [](const Rule& r) { return r.family == Family::V6; });
    if (!hasV6) continue;
    openV6();
    const auto name = quote(interface.name);
    out += "\n# Interface IPv6 Configuration for " + name + "\n\n";
    // An unset mode compares unequal to Disabled and then fails the next test, so it prints
    // nothing. RouterDiscovery prints routerdiscovery=enabled, and any other set mode prints
    // routerdiscovery=disabled.
    if (interface.ipv6 == InterfaceConfig::Ipv6::Disabled) {
      out += "set interface interface=" + name + " ipv6=disabled\n";
    } else if (interface.ipv6) {
      out += "set interface interface=" + name + " routerdiscovery=" +
             (interface.ipv6 == InterfaceConfig::Ipv6::RouterDiscovery ? "enabled" : "disabled") +
             "\n";
    }
    // There is no "set" for the first address as in ipv4Block: each IPv6 address is an "add" line,
    // with its prefix written whole instead of as address and mask.
    for (const auto* address : interface.addressesOf(Family::V6)) {
      out += "add address interface=" + name + " address=" + address->prefix.toString() +
             (address->peer ? " peer=" + address->peer->toString() : "") + addressFlags(*address) +
             "\n";
    }
    routeLines(out, interface, Family::V6);
  }
  // machineLines would print nothing by itself for an empty family, but openV6 has to run before
  // it, so the check is made here to keep an empty context out of the dump.
  const bool machineV6 = std::any_of(config.routes.begin(), config.routes.end(),
                                     [](const Route& r) { return r.family() == Family::V6; }) ||
                         std::any_of(config.rules.begin(), config.rules.end(),
                                     [](const Rule& r) { return r.family == Family::V6; });
  if (machineV6) {
    openV6();
    machineLines(out, config, Family::V6);
  }
  if (anyV6) out += "\n\npopd\n# End of interface IPv6 configuration\n";
  return out;
}

}  // namespace netsh
