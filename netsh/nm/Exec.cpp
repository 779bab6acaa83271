// SPDX-License-Identifier: GPL-3.0-or-later
#include "nm/Exec.h"

#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "DhcpClients.h"

namespace netsh::nm {
namespace {

// Sorts a configuration's interfaces by who runs them, using a Split built from their names, and
// adapts what each side is given. The splitFor overloads all end in Split::of and differ in how
// they report a failed connection: on a stream, where work goes on with the kernel, or in the
// caller's list of errors. The later functions take the finished Split and ask managed() per
// interface. The choice of one interface among several goes through bestOf, which points into the
// caller's configuration, so its interface list must keep its size while such a pointer is in use.
std::vector<std::string> namesIn(const NetConfig& config) {
  std::vector<std::string> names;
  for (const auto& interface : config.interfaces) names.push_back(interface.name);
  return names;
}

}  // namespace

Split splitFor(const NetConfig& config, std::ostream& err) {
  std::string error;
  auto split = Split::of(namesIn(config), &error);
  // The error stays empty when NetworkManager is merely not running, so only a failed connection
  // warns.
  if (!error.empty()) {
    err << "netsh: warning: " << error << "; every interface is taken as the kernel's\n";
  }
  return split;
}

Split splitFor(const std::vector<Command>& commands, std::ostream& err) {
  NetConfig config;
  for (const auto& command : commands) {
    // Commands naming no interface add nothing, and a repeated name is taken once: commands on
    // eth0, eth0 and eth1 give two interfaces.
    if (command.name.empty() || config.find(command.name)) continue;
    InterfaceConfig interface;
    interface.name = command.name;
    config.interfaces.push_back(std::move(interface));
  }
  return splitFor(config, err);
}

Split splitFor(const NetConfig& config, std::vector<Diagnostic>& errors) {
  std::string error;
  auto split = Split::of(namesIn(config), &error);
  if (!error.empty()) {
    // The place is the program's name with 0, as no script line is at fault. The Split is still
    // returned, with no interface managed in it, so the caller must look at the errors before
    // applying anything with it.
    errors.push_back({{"netsh", 0},
                      error + "; nothing was changed, so that no interface is "
                              "changed behind NetworkManager's back"});
  }
  return split;
}

NetConfig withoutManaged(const NetConfig& config, const Split& split) {
  NetConfig result;
  for (const auto& interface : config.interfaces) {
    if (!split.managed(interface.name)) result.interfaces.push_back(interface);
  }
  return result;
}

void checkManaged(const NetConfig& config, const Split& split, const std::string& resolver,
                  std::vector<Diagnostic>& errors) {
  for (const auto& interface : config.interfaces) {
    // A Managed role is recorded only from a connected daemon, so daemon() can be dereferenced in
    // this branch.
    if (split.managed(interface.name)) {
      const auto problems = split.daemon().check(interface);
      errors.insert(errors.end(), problems.begin(), problems.end());
    } else if (split.ownsResolver() && interface.dns && !interface.dns->dhcp) {
      errors.push_back({interface.dns->at,
                        "NetworkManager writes " + resolver + ", and " + quote(interface.name) +
                            " is not one of its interfaces: give the DNS servers to an "
                            "interface that NetworkManager manages"});
    }
  }
}

std::string noLeaseReason(const std::string& interface, const Split& split) {
  std::string reason = quote(interface) +
                       " is set to source=dhcp but holds no DHCP lease (no IPv4 address with a "
                       "lease lifetime), and netsh runs no DHCP client: start one on it";
  // NetworkManager is offered as a way out only where it answered.
  if (split.reachable()) {
    reason += ", or let NetworkManager manage it";
  }
  return reason;
}

std::string namesOf(const NetConfig& config) {
  std::string text;
  for (std::size_t i = 0; i < config.interfaces.size(); ++i) {
    // The separator goes before each name but the first, and the last gets the word: three names
    // read "a", "b" and "c", two read "a" and "b", and an empty configuration gives an empty
    // string.
    if (i > 0) text += i + 1 == config.interfaces.size() ? " and " : ", ";
    text += quote(config.interfaces[i].name);
  }
  return text;
}

void warnDhcpClients(const NetConfig& kernelPart, const KernelState& state, std::ostream& err) {
  for (const auto& interface : kernelPart.interfaces) {
    // An interface that stays on DHCP keeps its lease, so there is no conflict to warn of.
    if (interface.dhcp4) continue;
    const auto* link = state.link(interface.name);
    if (!link) continue;
    for (const auto& address : state.addresses) {
      if (address.ifindex == link->index && address.leased) {
        err << "netsh: warning: " << quote(interface.name) << " is set static over the DHCP lease "
            << address.local.address.toString() << ": "
            << whatTheClientDoes(dhcpClientOn(state, link->index), interface.name,
                                 address.validSeconds)
            << "\n";
        // One warning per interface is enough, even if it holds several leased addresses.
        break;
      }
    }
  }
}

namespace {

// The lowest metric of an IPv4 (else IPv6) default route of the interface, if it has one.
std::optional<std::pair<int, std::uint32_t>> defaultRouteOf(const InterfaceConfig& interface) {
  std::optional<std::pair<int, std::uint32_t>> best;
  for (const auto& route : interface.routes) {
    if (!route.isDefaultGateway() || route.type != RouteType::Unicast ||
        route.table != kMainTable) {
      continue;
    }
    // Pairs compare by family first, then by metric: an IPv4 route of metric 600 gives {0, 600}
    // and beats an IPv6 one of metric 100, {1, 100}.
    const std::pair<int, std::uint32_t> key{route.family() == Family::V4 ? 0 : 1, route.metric};
    if (!best || key < *best) best = key;
  }
  return best;
}

// The interface among those `fits` takes with the best default route, else the first.
InterfaceConfig* bestOf(NetConfig& config,
                        const std::function<bool(const InterfaceConfig&)>& fits) {
  InterfaceConfig* first = nullptr;
  InterfaceConfig* best = nullptr;
  std::optional<std::pair<int, std::uint32_t>> bestRoute;
  for (auto& interface : config.interfaces) {
    if (!fits(interface)) continue;
    if (!first) first = &interface;
    const auto route = defaultRouteOf(interface);
    // The comparison is strict, so of two interfaces with equal routes the earlier one wins. With
    // metrics 600, 100, 100 the second interface is chosen.
    if (route && (!bestRoute || *route < *bestRoute)) {
      best = &interface;
      bestRoute = route;
    }
  }
  // Null only when `fits` took no interface at all; a missing default route falls back to the
  // first that fits.
  return best ? best : first;
}

}  // namespace

InterfaceConfig* resolverInterface(NetConfig& config, const Split& split) {
  // A statically configured interface first; without one, the file's servers are a DHCP
  // client's where any holds a lease, and anyone's (the first interface's) where none does.
  if (auto* configured = bestOf(config, [&](const InterfaceConfig& interface) {
        return !split.managed(interface.name) && !interface.dhcp4 && !interface.addresses.empty();
      })) {
    return configured;
  }
  const bool leased = std::any_of(config.interfaces.begin(), config.interfaces.end(),
                                  [&](const InterfaceConfig& interface) {
                                    return !split.managed(interface.name) && interface.dhcp4;
                                  });
  // Reached only when no static interface with addresses was found, so a lease-holding setup
  // yields null here instead of crediting the servers to an unrelated interface.
  if (leased) return nullptr;
  return bestOf(config,
                [&](const InterfaceConfig& interface) { return !split.managed(interface.name); });
}

std::optional<std::string> moveMachineWideDns(NetConfig& config, const Split& split) {
  if (!split.ownsResolver()) return std::nullopt;
  InterfaceConfig* holder = nullptr;
  for (auto& interface : config.interfaces) {
    if (!split.managed(interface.name) && interface.dns && !interface.dns->dhcp) {
      holder = &interface;
      break;
    }
  }
  // Both early returns come before any change, so a result of nothing means the configuration is
  // as it was.
  if (!holder) return std::nullopt;
  auto* target = bestOf(
      config, [&](const InterfaceConfig& interface) { return split.managed(interface.name); });
  if (!target) return std::nullopt;
  // This replaces whatever DNS setting the target had; the two are not merged.
  target->dns = std::move(holder->dns);
  // A moved-from optional still counts as holding a value, so without the reset the old interface
  // would go on listing DNS servers.
  holder->dns.reset();
  return target->name;
}

std::optional<std::string> moveMachineWideToManaged(NetConfig& config, const Split& split) {
  if (config.routes.empty() && config.rules.empty()) return std::nullopt;
  auto* target = bestOf(
      config, [&](const InterfaceConfig& interface) { return split.managed(interface.name); });
  if (!target) return std::nullopt;
  // Only what the script writes: what the machine held before (another program's rules, read
  // as the start of a script that resets nothing) stays the machine's.
  bool moved = false;
  // Generic, because routes and rules are lists of different types that move by the same rule.
  const auto moveWritten = [&](auto& from, auto& to) {
    std::erase_if(from, [&](const auto& item) {
      // An empty file name marks an entry that no script line wrote; returning false leaves it in
      // the machine's list.
      if (item.at.file.empty()) return false;
      // The copy is made before the predicate returns true, since erase_if then drops the
      // original. A duplicate is dropped from the machine's list as well and still counts as
      // moved.
      addOnce(to, item);
      moved = true;
      return true;
    });
  };
  moveWritten(config.routes, target->routes);
  moveWritten(config.rules, target->rules);
  return moved ? std::optional<std::string>(target->name) : std::nullopt;
}

}  // namespace netsh::nm
