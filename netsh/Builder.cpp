#include "Builder.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace netsh {
namespace {

std::string routeText(const Route& route) {
  return "route " + route.destination.toString() +
         (route.gateway ? " via " + route.gateway->toString() : "") + " metric " +
         std::to_string(route.metric);
}

class Builder {
 public:
  explicit Builder(const std::function<InterfaceConfig(const std::string&)>& start)
      : start_(start) {}

  // Applies one command to the configuration of the interface it names.
  void run(const Command& cmd) {
    auto& entry = get(cmd.name, cmd.at);
    switch (cmd.kind) {
      case Command::Kind::SetAddress:
        setAddress(entry, cmd);
        break;
      case Command::Kind::AddAddress:
        if (cmd.address) addAddress(entry, Address{*cmd.address, cmd.at, cmd.peer});
        if (cmd.gatewayGiven && cmd.gateway) addGateway(entry, cmd);
        break;
      case Command::Kind::DeleteAddress:
        deleteAddress(entry, cmd);
        break;
      case Command::Kind::SetDns:
        entry.interface.dns = DnsConfig{*cmd.dhcp, {}, cmd.at};
        if (!cmd.dnsAll && !cmd.dhcp.value()) entry.interface.dns->servers.push_back(cmd.dnsServer);
        break;
      case Command::Kind::AddDns:
        addDns(entry.interface, cmd);
        break;
      case Command::Kind::DeleteDns:
        deleteDns(entry.interface, cmd);
        break;
      case Command::Kind::AddRoute: {
        Route route{*cmd.address, cmd.gateway, cmd.metric.value_or(0), cmd.at};
        route.source = cmd.source;
        route.onlink = cmd.onlink;
        addRoute(entry, std::move(route));
        break;
      }
      case Command::Kind::DeleteRoute:
        deleteRoute(entry, cmd);
        break;
      case Command::Kind::Wins:
        break;
    }
  }

  BuiltConfig finish() {
    BuiltConfig result;
    for (auto& entry : entries_) result.config.interfaces.push_back(std::move(entry.interface));
    result.errors = std::move(errors_);
    return result;
  }

 private:
  using RouteKey = std::tuple<IpPrefix, std::optional<IpAddress>, std::uint32_t>;

  // An interface being built, with its addresses and routes indexed for the duplicate checks.
  struct Entry {
    InterfaceConfig interface;
    std::map<IpPrefix, SourceRef> addresses;
    std::map<RouteKey, SourceRef> routes;

    void eraseAddresses(const std::function<bool(const Address&)>& which) {
      std::erase_if(interface.addresses, [&](const Address& address) {
        if (!which(address)) return false;
        addresses.erase(address.prefix);
        return true;
      });
    }
    std::size_t eraseRoutes(const std::function<bool(const Route&)>& which) {
      return std::erase_if(interface.routes, [&](const Route& route) {
        if (!which(route)) return false;
        routes.erase(keyOf(route));
        return true;
      });
    }
  };

  static RouteKey keyOf(const Route& route) {
    return {route.destination, route.gateway, route.metric};
  }

  Entry& get(const std::string& name, const SourceRef& at) {
    if (const auto it = index_.find(name); it != index_.end()) return entries_[it->second];
    Entry entry;
    entry.interface = start_(name);
    entry.interface.name = name;
    entry.interface.at = at;
    for (const auto& address : entry.interface.addresses) {
      entry.addresses.emplace(address.prefix, address.at);
    }
    for (const auto& route : entry.interface.routes) entry.routes.emplace(keyOf(route), route.at);
    index_.emplace(name, entries_.size());
    entries_.push_back(std::move(entry));
    return entries_.back();
  }

  void fail(const SourceRef& at, std::string reason) { errors_.push_back({at, std::move(reason)}); }

  static void removeGateways(Entry& entry) {
    entry.eraseRoutes([](const Route& route) {
      return route.family() == Family::V4 && route.isDefaultGateway();
    });
  }

  void setAddress(Entry& entry, const Command& cmd) {
    if (cmd.dhcp) {
      entry.interface.dhcp4 = *cmd.dhcp;
      entry.interface.dhcpAt = cmd.at;
      entry.eraseAddresses(
          [](const Address& address) { return address.prefix.family() == Family::V4; });
      // New addresses without gateway= mean no gateway, as in the platform's shell.
      removeGateways(entry);
      if (cmd.address) addAddress(entry, Address{*cmd.address, cmd.at, cmd.peer});
    }
    if (cmd.gatewayGiven) {
      removeGateways(entry);
      if (cmd.gateway) addGateway(entry, cmd);
    }
  }

  void addAddress(Entry& entry, Address address) {
    const auto [it, fresh] = entry.addresses.emplace(address.prefix, address.at);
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
        return route.family() == Family::V4 && route.isDefaultGateway() &&
               (cmd.gatewayAll || route.gateway == cmd.gateway);
      });
      if (removed == 0 && !cmd.gatewayAll) {
        fail(cmd.at,
             "gateway " + cmd.gateway->toString() + " is not set on " + quote(interface.name));
      }
    }
  }

  void addDns(InterfaceConfig& interface, const Command& cmd) {
    if (!interface.dns || interface.dns->dhcp) interface.dns = DnsConfig{false, {}, cmd.at};
    auto& servers = interface.dns->servers;
    if (std::find(servers.begin(), servers.end(), cmd.dnsServer) != servers.end()) {
      fail(cmd.at,
           "DNS server " + cmd.dnsServer + " is already listed for " + quote(interface.name));
      return;
    }
    const auto position =
        cmd.index > 0 ? std::min<std::size_t>(cmd.index - 1, servers.size()) : servers.size();
    servers.insert(servers.begin() + static_cast<long>(position), cmd.dnsServer);
  }

  void deleteDns(InterfaceConfig& interface, const Command& cmd) {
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
    if (!fresh) {
      fail(route.at, routeText(route) + " is already given at " + it->second.toString());
      return;
    }
    entry.interface.routes.push_back(std::move(route));
  }

  void deleteRoute(Entry& entry, const Command& cmd) {
    const auto removed = entry.eraseRoutes([&](const Route& route) {
      return route.destination == *cmd.address && (!cmd.gateway || route.gateway == cmd.gateway) &&
             (!cmd.metric || route.metric == *cmd.metric);
    });
    if (removed == 0) {
      fail(cmd.at,
           "route " + cmd.address->toString() + " is not set on " + quote(entry.interface.name));
    }
  }

  const std::function<InterfaceConfig(const std::string&)>& start_;
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t> index_;
  std::vector<Diagnostic> errors_;
};

}  // namespace

BuiltConfig buildConfig(const std::vector<Command>& commands,
                        const std::function<InterfaceConfig(const std::string&)>& start) {
  Builder builder(start);
  for (const auto& cmd : commands) builder.run(cmd);
  return builder.finish();
}

}  // namespace netsh
