// SPDX-License-Identifier: GPL-3.0-or-later
#include "Builder.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace netsh {
namespace {

// Turns a list of parsed commands into a picture of interfaces and machine-wide state, plus the
// errors met on the way. The constructor first finds which interfaces the script resets, because
// that decides whether existing state is loaded or left out. Each command then changes either the
// machine's routes and rules or one interface entry, which is created when a command first names
// it. Lists of addresses and routes are paired with maps that remember where each item came from,
// so a repeated line is told apart from one that restates what the machine holds. Errors are
// collected rather than thrown, so the later commands still run, and the last step moves
// everything out.
std::string routeText(const Route& route) {
  std::string text = "route " + route.destination.toString();
  if (route.type != RouteType::Unicast) text = routeTypeName(route.type) + (" " + text);
  if (route.gateway) text += " via " + route.gateway->toString();
  text += " metric " + std::to_string(route.metric);
  // Table and type of service are part of a route's key, so two routes may differ in nothing else.
  // They are written when they are not the default, which keeps a message about one of them from
  // reading like the other.
  if (route.table != kMainTable) text += " table " + std::to_string(route.table);
  if (route.tos != 0) text += " tos " + std::to_string(route.tos);
  return text;
}

// Names a rule by family and priority only. Its selectors are left out, so messages about two
// rules of one priority read alike.
std::string ruleText(const Rule& rule) {
  return std::string("rule ") + (rule.family == Family::V4 ? "" : "(IPv6) ") + "priority " +
         std::to_string(rule.priority);
}

// Routes through no interface and rules that name no interface are the machine's.
bool isMachineWide(const Command& cmd) {
  return cmd.name.empty() &&
         (cmd.kind == Command::Kind::AddRule || cmd.kind == Command::Kind::DeleteRule ||
          cmd.kind == Command::Kind::AddRoute || cmd.kind == Command::Kind::DeleteRoute);
}

// Tests whether a source was given, not which one: a static source resets the interface just as
// DHCP does. IPv6 address commands do not count.
bool resets(const Command& cmd) {
  return cmd.kind == Command::Kind::SetAddress && cmd.family == Family::V4 && cmd.dhcp;
}

// Holds the state while commands run. Each list of addresses or routes and its map must change
// together: an entry left behind in a map would make a later add of the same item fail as a
// duplicate. For one command line, call run for each command in order and finish once at the end.
class Builder {
 public:
  Builder(const Start& start, Meaning meaning, const std::vector<Command>& commands)
      : start_(start), meaning_(meaning) {
    // The whole script is searched before any command runs, so a reset on its last line already
    // keeps the machine's state out of an interface named on its first. A single command leaves
    // the set empty and therefore starts from what the machine holds.
    if (meaning_ == Meaning::Script) reset_ = resetInterfaces(commands);
    machine_.reset = !reset_.empty();
    if (!machine_.reset && start_.machine) start_.machine(machine_);
    // Indexes what the machine gave, so that adding one of these routes again is recognised as a
    // restatement.
    for (const auto& route : machine_.routes) machineRoutes_.emplace(keyOf(route), route.at);
  }

  // Applies one command to the configuration of the interface it names, or to the machine's.
  void run(const Command& cmd) {
    if (isMachineWide(cmd)) {
      machineWide(cmd);
      return;
    }
    // The entry is made before the kind is looked at. An interface that is named only by a command
    // that fails or changes nothing still appears in the result.
    auto& entry = get(cmd.name, cmd.at);
    switch (cmd.kind) {
      case Command::Kind::SetAddress:
        setAddress(entry, cmd);
        break;
      case Command::Kind::AddAddress:
        if (cmd.address) addAddress(entry, addressOf(cmd));
        // Adds the gateway beside those already there, while setting an address replaces them.
        if (cmd.gatewayGiven && cmd.gateway) addGateway(entry, cmd);
        break;
      case Command::Kind::DeleteAddress:
        deleteAddress(entry, cmd);
        break;
      case Command::Kind::SetDns:
        setDns(entry.interface, cmd);
        break;
      case Command::Kind::AddDns:
        addDns(entry.interface, cmd);
        break;
      case Command::Kind::DeleteDns:
        deleteDns(entry.interface, cmd);
        break;
      case Command::Kind::AddRoute:
        addRoute(entry, routeOf(cmd));
        break;
      case Command::Kind::DeleteRoute:
        deleteRoute(entry, cmd);
        break;
      case Command::Kind::SetSubinterface:
        entry.interface.mtu = cmd.mtu;
        break;
      case Command::Kind::SetInterface:
        entry.interface.ipv6 = cmd.ipv6;
        break;
      case Command::Kind::AddRule:
        addRule(entry.interface.rules, cmd);
        break;
      case Command::Kind::DeleteRule:
        deleteRule(entry.interface.rules, cmd);
        break;
      case Command::Kind::Wins:
        break;
    }
  }

  // Moves the state out, so the builder must not be used afterwards. Interfaces come out in the
  // order in which commands first named them.
  BuiltConfig finish() {
    BuiltConfig result;
    result.config = std::move(machine_);
    for (auto& entry : entries_) result.config.interfaces.push_back(std::move(entry.interface));
    result.errors = std::move(errors_);
    return result;
  }

 private:
  using RouteKey =
      std::tuple<IpPrefix, std::optional<IpAddress>, std::uint32_t, std::uint32_t, std::uint8_t>;

  // An interface being built, with its addresses and routes indexed for the duplicate checks.
  struct Entry {
    InterfaceConfig interface;
    std::map<IpPrefix, SourceRef> addresses;
    std::map<RouteKey, SourceRef> routes;

    // Removes the matching addresses from the list and the map in one pass. It returns no count,
    // so a caller that needs to know whether anything went compares the list's size before and
    // after.
    void eraseAddresses(const std::function<bool(const Address&)>& which) {
      std::erase_if(interface.addresses, [&](const Address& address) {
        if (!which(address)) return false;
        addresses.erase(address.prefix);
        return true;
      });
    }
    // Does the same for routes and returns how many went, which callers use to report a route that
    // was not there.
    std::size_t eraseRoutes(const std::function<bool(const Route&)>& which) {
      return std::erase_if(interface.routes, [&](const Route& route) {
        if (!which(route)) return false;
        routes.erase(keyOf(route));
        return true;
      });
    }
  };

  static RouteKey keyOf(const Route& route) {
    return {route.destination, route.gateway, route.metric, route.table, route.tos};
  }

  // Builds the route from the command's partly filled one and the fields the command keeps apart.
  // The command must carry both a route and an address, since both are dereferenced unchecked.
  static Route routeOf(const Command& cmd) {
    Route route = *cmd.route;
    route.destination = *cmd.address;
    route.gateway = cmd.gateway;
    route.metric = cmd.metric.value_or(0);
    route.at = cmd.at;
    route.source = cmd.source;
    route.onlink = cmd.onlink;
    for (auto& hop : route.nexthops) {
      // A next hop through the interface that owns the route is stored without a name, so naming
      // that interface and leaving it out give the same route when configurations are compared.
      if (hop.interface == cmd.name) hop.interface.clear();
    }
    return route;
  }

  // Starts from the command's flags and fills in the rest. Both the flags and the address must be
  // present.
  static Address addressOf(const Command& cmd) {
    Address address = *cmd.flags;
    address.prefix = *cmd.address;
    address.at = cmd.at;
    address.peer = cmd.peer;
    return address;
  }

  // Finds the interface's entry or creates it. The reference points into a vector, so it holds
  // only until the next call that adds an entry.
  Entry& get(const std::string& name, const SourceRef& at) {
    if (const auto it = index_.find(name); it != index_.end()) return entries_[it->second];
    Entry entry;
    // A reset interface starts empty. Others start from the machine's state when a source for it
    // was given, and that source is asked once per name because the entry is indexed afterwards.
    const bool fromMachine = !reset_.count(name) && start_.interface;
    if (fromMachine) entry.interface = start_.interface(name);
    entry.interface.notes.clear();
    entry.interface.reset = reset_.count(name) != 0;
    // Set after loading, since the loaded configuration replaces the whole structure and would
    // overwrite name and position.
    entry.interface.name = name;
    entry.interface.at = at;
    for (const auto& address : entry.interface.addresses) {
      entry.addresses.emplace(address.prefix, address.at);
    }
    for (const auto& route : entry.interface.routes) entry.routes.emplace(keyOf(route), route.at);
    // The index must be taken before the entry is appended, while the size still equals its
    // position to be.
    index_.emplace(name, entries_.size());
    entries_.push_back(std::move(entry));
    return entries_.back();
  }

  void fail(const SourceRef& at, std::string reason) { errors_.push_back({at, std::move(reason)}); }

  static void removeGateways(Entry& entry) {
    entry.eraseRoutes([](const Route& route) { return route.isGatewayLine(); });
  }

  // A given source clears the IPv4 addresses and gateways before the new address goes in. A
  // command with only a gateway skips that part and keeps the addresses.
  void setAddress(Entry& entry, const Command& cmd) {
    if (cmd.dhcp) {
      entry.interface.dhcp4 = *cmd.dhcp;
      entry.interface.dhcpAt = cmd.at;
      entry.eraseAddresses(
          [](const Address& address) { return address.prefix.family() == Family::V4; });
      // New addresses without gateway= mean no gateway, as in the platform's shell.
      removeGateways(entry);
      if (cmd.address) addAddress(entry, addressOf(cmd));
    }
    if (cmd.gatewayGiven) {
      // Clearing first makes the new gateway the only one. Without a gateway value, this step
      // alone leaves the interface with none.
      removeGateways(entry);
      if (cmd.gateway) addGateway(entry, cmd);
    }
  }

  // What the machine holds already carries no script line: adding it again takes the line's
  // settings instead of failing, so that a script of "add" lines applies twice alike.
  static bool held(const SourceRef& at) { return at.file.empty(); }

  void addAddress(Entry& entry, Address address) {
    // When the prefix is already known, emplace changes nothing and hands back the older entry,
    // whose position tells a held address from one an earlier line gave.
    const auto [it, fresh] = entry.addresses.emplace(address.prefix, address.at);
    if (!fresh && held(it->second)) {
      // From here on the address belongs to this line, so a second line adding it fails. The first
      // one did not.
      it->second = address.at;
      for (auto& listed : entry.interface.addresses) {
        // Replaced where it stands rather than removed and appended, because the order of
        // addresses in a subnet decides which is primary.
        if (listed.prefix == address.prefix) listed = address;
      }
      return;
    }
    if (!fresh) {
      fail(address.at, "address " + address.prefix.toString() + " is already given at " +
                           it->second.toString());
      return;
    }
    entry.interface.addresses.push_back(std::move(address));
  }

  void addGateway(Entry& entry, const Command& cmd) {
    addRoute(entry, Route{IpPrefix{IpAddress::any(Family::V4), 0}, cmd.gateway,
                          cmd.metric.value_or(0), cmd.at});
  }

  void deleteAddress(Entry& entry, const Command& cmd) {
    auto& interface = entry.interface;
    if (cmd.address) {
      const auto before = interface.addresses.size();
      entry.eraseAddresses([&](const Address& address) {
        return cmd.anyLength ? address.prefix.address == cmd.address->address
                             : address.prefix == *cmd.address;
      });
      if (interface.addresses.size() == before) {
        fail(cmd.at,
             "address " +
                 (cmd.anyLength ? cmd.address->address.toString() : cmd.address->toString()) +
                 " is not set on " + quote(interface.name));
      }
    }
    if (cmd.gatewayGiven && (cmd.gateway || cmd.gatewayAll)) {
      const auto removed = entry.eraseRoutes([&](const Route& route) {
        return route.isGatewayLine() && (cmd.gatewayAll || route.gateway == cmd.gateway);
      });
      // Asking for all gateways to go is satisfied when there are none, while a gateway given by
      // address must exist.
      if (removed == 0 && !cmd.gatewayAll) {
        fail(cmd.at,
             "gateway " + cmd.gateway->toString() + " is not set on " + quote(interface.name));
      }
    }
  }

  void setDns(InterfaceConfig& interface, const Command& cmd) {
    const bool dhcp = cmd.dhcp.value_or(false);
    // Copied before the next line overwrites it, because the old servers, search list and options
    // are still needed below.
    auto kept = interface.dns ? *interface.dns : DnsConfig{};
    interface.dns = DnsConfig{dhcp, {}, cmd.at};
    // In "interface ipv6" a static list is the IPv6 servers only: the IPv4 ones stay.
    if (cmd.family == Family::V6 && !dhcp && !kept.dhcp) {
      for (auto& server : kept.servers) {
        if (server.find(':') == std::string::npos) interface.dns->servers.push_back(server);
      }
    }
    if (!cmd.dnsAll && !dhcp) interface.dns->servers.push_back(cmd.dnsServer);
    interface.dns->search = cmd.dnsSearch.value_or(kept.search);
    interface.dns->options = cmd.dnsOptions.value_or(kept.options);
  }

  void addDns(InterfaceConfig& interface, const Command& cmd) {
    // Servers from DHCP are not a list that can be added to, so the first added server starts a
    // static one.
    if (!interface.dns || interface.dns->dhcp) interface.dns = DnsConfig{false, {}, cmd.at};
    auto& servers = interface.dns->servers;
    if (std::find(servers.begin(), servers.end(), cmd.dnsServer) != servers.end()) {
      fail(cmd.at,
           "DNS server " + cmd.dnsServer + " is already listed for " + quote(interface.name));
      return;
    }
    // The index counts from 1, and 0 means the end. With two servers, index 1 inserts at position
    // 0, and index 9 is cut from 8 to 2, which appends.
    const auto position =
        cmd.index > 0 ? std::min<std::size_t>(cmd.index - 1, servers.size()) : servers.size();
    servers.insert(servers.begin() + static_cast<long>(position), cmd.dnsServer);
  }

  void deleteDns(InterfaceConfig& interface, const Command& cmd) {
    // Deleting under DHCP also switches to a static list, which is empty, so naming one server
    // then reports that it is not listed.
    if (!interface.dns || interface.dns->dhcp) interface.dns = DnsConfig{false, {}, cmd.at};
    auto& servers = interface.dns->servers;
    if (cmd.dnsAll) {
      servers.clear();
    } else if (std::erase(servers, cmd.dnsServer) == 0) {
      fail(cmd.at, "DNS server " + cmd.dnsServer + " is not listed for " + quote(interface.name));
    }
  }

  // A route is one per interface, destination, gateway and metric: the same destination and
  // metric through another gateway, or through another interface, stands beside it.
  void addRoute(Entry& entry, Route route) {
    const auto [it, fresh] = entry.routes.emplace(keyOf(route), route.at);
    if (!fresh && held(it->second)) {
      it->second = route.at;
      for (auto& listed : entry.interface.routes) {
        // The stored route takes the line's type, source and other settings, which the key does
        // not cover.
        if (keyOf(listed) == keyOf(route)) listed = route;
      }
      return;
    }
    if (!fresh) {
      fail(route.at, routeText(route) + " is already given at " + it->second.toString());
      return;
    }
    entry.interface.routes.push_back(std::move(route));
  }

  // Whether a route is one that a "delete route" line names: its prefix, and its gateway, metric,
  // type and type of service when given; its table (the main one unless given).
  static bool named(const Route& route, const Command& cmd) {
    // What the line leaves out matches anything, so one line can delete several routes: without a
    // metric, those of metric 7 and metric 20 both go. The table is always compared, and a type of
    // service of 0 counts as not given.
    return route.destination == *cmd.address && (!cmd.gateway || route.gateway == cmd.gateway) &&
           (!cmd.metric || route.metric == *cmd.metric) && route.table == cmd.route->table &&
           (!cmd.typeGiven || route.type == cmd.route->type) &&
           (cmd.route->tos == 0 || route.tos == cmd.route->tos);
  }

  // A command about the machine's routes through no interface or its rules.
  void machineWide(const Command& cmd) {
    auto& routes = machine_.routes;
    auto& rules = machine_.rules;
    switch (cmd.kind) {
      case Command::Kind::AddRoute: {
        auto route = routeOf(cmd);
        const auto [it, fresh] = machineRoutes_.emplace(keyOf(route), route.at);
        if (!fresh && held(it->second)) {
          it->second = route.at;
          for (auto& listed : routes) {
            if (keyOf(listed) == keyOf(route)) listed = route;
          }
          return;
        }
        if (!fresh) {
          fail(cmd.at, routeText(route) + " is already given at " + it->second.toString());
          return;
        }
        routes.push_back(std::move(route));
        return;
      }
      case Command::Kind::DeleteRoute: {
        const auto removed = std::erase_if(routes, [&](const Route& route) {
          if (!named(route, cmd)) return false;
          // Erased along with the list item, so the script can add the route again later.
          machineRoutes_.erase(keyOf(route));
          return true;
        });
        if (removed == 0) fail(cmd.at, "route " + cmd.address->toString() + " is not set");
        return;
      }
      case Command::Kind::AddRule:
        addRule(rules, cmd);
        return;
      case Command::Kind::DeleteRule:
        deleteRule(rules, cmd);
        return;
      default:
        return;
    }
  }

  // Serves both the machine's rules and an interface's. There is no map here: the list is searched
  // with the rule's own comparison.
  void addRule(std::vector<Rule>& rules, const Command& cmd) {
    const auto same = std::find_if(rules.begin(), rules.end(),
                                   [&](const Rule& rule) { return rule.sameAs(*cmd.rule); });
    if (same != rules.end() && held(same->at)) {
      // Only the position changes, as the rule found is already the same one.
      same->at = cmd.at;
      return;
    }
    if (same != rules.end()) {
      fail(cmd.at, ruleText(*cmd.rule) + " is already given at " + same->at.toString());
      return;
    }
    rules.push_back(*cmd.rule);
  }

  // Deletes the rules of the family and priority that also match what else the line gives.
  void deleteRule(std::vector<Rule>& rules, const Command& cmd) {
    const auto& wanted = *cmd.rule;
    const auto removed = std::erase_if(rules, [&](const Rule& rule) {
      return rule.family == wanted.family && rule.priority == wanted.priority &&
             (!wanted.from || rule.from == wanted.from) && (!wanted.to || rule.to == wanted.to) &&
             (wanted.iif.empty() || rule.iif == wanted.iif) &&
             (wanted.oif.empty() || rule.oif == wanted.oif);
    });
    if (removed == 0) fail(cmd.at, ruleText(wanted) + " is not set");
  }

  void deleteRoute(Entry& entry, const Command& cmd) {
    const auto removed = entry.eraseRoutes([&](const Route& route) { return named(route, cmd); });
    if (removed == 0) {
      fail(cmd.at,
           "route " + cmd.address->toString() + " is not set on " + quote(entry.interface.name));
    }
  }

  // Kept by reference, so the caller's object must outlive the builder.
  const Start& start_;
  Meaning meaning_;
  std::set<std::string> reset_;  // interfaces that the script resets
  NetConfig machine_;            // the routes through no interface and the rules
  // Where each route in machine_ came from, kept in step with that list.
  std::map<RouteKey, SourceRef> machineRoutes_;
  std::vector<Entry> entries_;
  // Positions rather than pointers, since entries move when the vector grows.
  std::map<std::string, std::size_t> index_;
  std::vector<Diagnostic> errors_;
};

}  // namespace

// Names are gathered in a set, so resetting an interface twice counts once.
std::set<std::string> resetInterfaces(const std::vector<Command>& commands) {
  std::set<std::string> result;
  for (const auto& cmd : commands) {
    if (resets(cmd)) result.insert(cmd.name);
  }
  return result;
}

BuiltConfig buildConfig(const std::vector<Command>& commands, const Start& start, Meaning meaning) {
  Builder builder(start, meaning, commands);
  for (const auto& cmd : commands) builder.run(cmd);
  return builder.finish();
}

BuiltConfig buildConfig(const std::vector<Command>& commands) {
  // With both sources empty nothing is loaded, so an interface that is not reset starts out empty
  // as well.
  return buildConfig(commands, Start{});
}

}  // namespace netsh
