// SPDX-License-Identifier: GPL-3.0-or-later
// The NetworkManager module (netsh-nm.so): every talk with the daemon, through libnm and its
// D-Bus connection. libnm keeps the daemon's objects (devices, their IP configurations) up to
// date on a main context of our own, which this file iterates while it waits; the requests that
// change something are sent as plain D-Bus calls so that each may ask for interactive
// authorization (the desktop's polkit agent can then ask for a password).
#include <glib.h>
// libnm's nm-errors.h declares its functions without C linkage for C++.
extern "C" {
#include <NetworkManager.h>
}
#include <dirent.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <net/if.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <utility>

#include "nm/Module.h"

namespace netsh::nm {
namespace {

using Clock = std::chrono::steady_clock;

// Requests that may wait for a person to type a password into the polkit agent.
constexpr int kInteractiveTimeoutMs = 5 * 60 * 1000;
constexpr int kQuickTimeoutMs = 25 * 1000;
// How long NetworkManager rolls a checkpoint back by itself when netsh is gone before it could.
constexpr unsigned kCheckpointGraceSeconds = 60;
// How long a reapplied device may take to hold what it was given before it is activated again.
constexpr auto kReapplyGrace = std::chrono::seconds(3);
// How long a switch waits for the autoconfigured IPv6 addresses to be usable again (a router
// that went silent meanwhile is not the switch's failure).
constexpr auto kAutoconfiguredGrace = std::chrono::seconds(10);

template <typename T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref<T>>;

struct VariantUnref {
  void operator()(GVariant* variant) const { g_variant_unref(variant); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A GError turned into our terms at once: the message without D-Bus's prefix, and whether it
// is an authorization refusal.
struct Failure {
  std::string message;
  bool denied = false;
};

Failure failureOf(GError* error) {
  Failure failure;
  if (g_dbus_error_is_remote_error(error)) {
    g_autofree char* name = g_dbus_error_get_remote_error(error);
    const std::string_view remote = name ? name : "";
    failure.denied = remote.ends_with(".PermissionDenied") ||
                     remote == "org.freedesktop.DBus.Error.AccessDenied" ||
                     remote == "org.freedesktop.PolicyKit1.Error.NotAuthorized";
    g_dbus_error_strip_remote_error(error);
  }
  failure.denied = failure.denied ||
                   g_error_matches(error, NM_SETTINGS_ERROR, NM_SETTINGS_ERROR_PERMISSION_DENIED) ||
                   g_error_matches(error, NM_MANAGER_ERROR, NM_MANAGER_ERROR_PERMISSION_DENIED) ||
                   std::strstr(error->message, "Insufficient privileges") != nullptr;
  failure.message = error->message;
  g_error_free(error);
  return failure;
}

std::string quoted(const std::string& name) {
  return "\"" + name + "\"";
}

// NetworkManager's reasons for a device's state, in words (the common ones; others by number).
std::string reasonText(NMDeviceStateReason reason) {
  switch (reason) {
    case NM_DEVICE_STATE_REASON_NONE:
      return "no reason given";
    case NM_DEVICE_STATE_REASON_CONFIG_FAILED:
      return "the configuration failed";
    case NM_DEVICE_STATE_REASON_IP_CONFIG_UNAVAILABLE:
      return "no IP configuration could be obtained";
    case NM_DEVICE_STATE_REASON_IP_CONFIG_EXPIRED:
      return "the IP configuration expired";
    case NM_DEVICE_STATE_REASON_DHCP_START_FAILED:
      return "the DHCP client could not start";
    case NM_DEVICE_STATE_REASON_DHCP_ERROR:
      return "the DHCP client failed";
    case NM_DEVICE_STATE_REASON_DHCP_FAILED:
      return "no DHCP lease was obtained";
    case NM_DEVICE_STATE_REASON_CARRIER:
      return "the cable is unplugged (no carrier)";
    case NM_DEVICE_STATE_REASON_USER_REQUESTED:
      return "a user disconnected it";
    case NM_DEVICE_STATE_REASON_CONNECTION_REMOVED:
      return "its connection was removed";
    case NM_DEVICE_STATE_REASON_DEPENDENCY_FAILED:
      return "a connection it depends on failed";
    case NM_DEVICE_STATE_REASON_IP_METHOD_UNSUPPORTED:
      return "the IP method is not supported";
    case NM_DEVICE_STATE_REASON_IP_ADDRESS_DUPLICATE:
      return "the address is in use on the network";
    default:
      return "reason " + std::to_string(static_cast<int>(reason));
  }
}

int familyOf(Family family) {
  return family == Family::V4 ? AF_INET : AF_INET6;
}

std::optional<IpAddress> parseAddress(const char* text) {
  return text ? IpAddress::parse(text) : std::nullopt;
}

// The hardware address of our own interface, as NetworkManager writes it ("AA:BB:..."); empty
// for an interface without one.
std::string hardwareAddress(const std::string& name) {
  ifreq request{};
  if (name.size() >= sizeof request.ifr_name) return {};
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const bool ok = ioctl(fd, SIOCGIFHWADDR, &request) == 0;
  close(fd);
  if (!ok) return {};
  std::string text;
  bool any = false;
  for (int i = 0; i < 6; ++i) {
    char byte[4];
    const auto value = static_cast<unsigned char>(request.ifr_hwaddr.sa_data[i]);
    any = any || value != 0;
    std::snprintf(byte, sizeof byte, i ? ":%02X" : "%02X", value);
    text += byte;
  }
  return any ? text : std::string{};
}

bool sameHardwareAddress(const char* theirs, const std::string& ours) {
  if (ours.empty() || !theirs) return true;  // nothing to compare: the name has to do
  return g_ascii_strcasecmp(theirs, ours.c_str()) == 0;
}

// ---- Settings and the script's model ----

// The metric that a route of the settings gets in the kernel: its own, else the connection's
// route-metric, else what NetworkManager chose (found among the device's routes).
std::optional<std::uint32_t> effectiveMetric(NMSettingIPConfig* ip, NMIPRoute* route,
                                             NMIPConfig* applied) {
  if (route && nm_ip_route_get_metric(route) >= 0) {
    return static_cast<std::uint32_t>(nm_ip_route_get_metric(route));
  }
  if (nm_setting_ip_config_get_route_metric(ip) >= 0) {
    return static_cast<std::uint32_t>(nm_setting_ip_config_get_route_metric(ip));
  }
  if (!applied) return std::nullopt;
  const char* dest = route ? nm_ip_route_get_dest(route) : nullptr;
  const guint prefix = route ? nm_ip_route_get_prefix(route) : 0;
  const char* hop = route ? nm_ip_route_get_next_hop(route) : nm_setting_ip_config_get_gateway(ip);
  const auto wantedDest =
      dest ? IpAddress::parse(dest)
           : IpAddress::any(nm_setting_ip_config_get_gateway(ip) &&
                                    std::strchr(nm_setting_ip_config_get_gateway(ip), ':')
                                ? Family::V6
                                : Family::V4);
  GPtrArray* routes = nm_ip_config_get_routes(applied);
  for (guint i = 0; routes && i < routes->len; ++i) {
    auto* candidate = static_cast<NMIPRoute*>(routes->pdata[i]);
    if (nm_ip_route_get_prefix(candidate) == prefix &&
        IpAddress::parse(nm_ip_route_get_dest(candidate)) == wantedDest &&
        parseAddress(nm_ip_route_get_next_hop(candidate)) == parseAddress(hop) &&
        nm_ip_route_get_metric(candidate) >= 0) {
      return static_cast<std::uint32_t>(nm_ip_route_get_metric(candidate));
    }
  }
  return std::nullopt;
}

std::string routeText(NMIPRoute* route) {
  std::string text = std::string(nm_ip_route_get_dest(route)) + "/" +
                     std::to_string(nm_ip_route_get_prefix(route));
  if (nm_ip_route_get_next_hop(route))
    text += " via " + std::string(nm_ip_route_get_next_hop(route));
  return text;
}

// The routing table that a route of the settings without a "table" attribute goes to: the
// connection's route-table, else the main one.
std::uint32_t defaultTable(NMSettingIPConfig* ip) {
  const auto table = nm_setting_ip_config_get_route_table(ip);
  return table != 0 ? static_cast<std::uint32_t>(table) : kMainTable;
}

// A route's "type" attribute in the script's terms; nothing for a type the script cannot say
// ("local").
std::optional<RouteType> routeTypeOf(GVariant* value) {
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) return std::nullopt;
  return routeTypeNamed(g_variant_get_string(value, nullptr));
}

// A value printed for a comment: one line whatever it holds.
std::string printed(GVariant* value) {
  g_autofree char* text = g_variant_print(value, FALSE);
  std::string result = text;
  std::replace_if(
      result.begin(), result.end(), [](unsigned char c) { return c < 0x20; }, ' ');
  return result;
}

// RT_SCOPE_UNIVERSE.
constexpr guint8 kUniverseScope = 0;

// Whether a route of the settings has a type other than unicast.
bool typed(NMIPRoute* route) {
  GVariant* type = nm_ip_route_get_attribute(route, NM_IP_ROUTE_ATTRIBUTE_TYPE);
  return type && g_variant_is_of_type(type, G_VARIANT_TYPE_STRING) &&
         std::string_view(g_variant_get_string(type, nullptr)) != "unicast";
}

// One route of the settings into the script's model; false, with a note, when the script cannot
// say it (a type it has no word for). Attributes the script has no word for are noted and left.
bool readRoute(NMSettingIPConfig* ip, NMIPRoute* source, NMIPConfig* applied, Route& route,
               std::vector<std::string>& notes) {
  auto destination = IpAddress::parse(nm_ip_route_get_dest(source));
  if (!destination) return false;
  route.destination = {*destination, static_cast<int>(nm_ip_route_get_prefix(source))};
  route.gateway = parseAddress(nm_ip_route_get_next_hop(source));
  route.metric = effectiveMetric(ip, source, applied).value_or(0);
  route.table = defaultTable(ip);
  g_auto(GStrv) names = nm_ip_route_get_attribute_names(source);
  std::string others;
  for (char** name = names; name && *name; ++name) {
    GVariant* value = nm_ip_route_get_attribute(source, *name);
    const std::string_view attribute = *name;
    const bool isUint32 = g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32);
    if (attribute == NM_IP_ROUTE_ATTRIBUTE_SRC &&
        g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
      route.source = IpAddress::parse(g_variant_get_string(value, nullptr));
      if (route.source) continue;
    } else if (attribute == NM_IP_ROUTE_ATTRIBUTE_ONLINK &&
               g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
      route.onlink = g_variant_get_boolean(value);
      continue;
    } else if (attribute == NM_IP_ROUTE_ATTRIBUTE_TYPE) {
      const auto type = routeTypeOf(value);
      if (!type) {
        notes.push_back("the route " + routeText(source) + " of type " + printed(value) +
                        " cannot be said in a script; the dump leaves it out");
        return false;
      }
      route.type = *type;
      continue;
    } else if (attribute == NM_IP_ROUTE_ATTRIBUTE_TABLE && isUint32) {
      // Table 0 is the connection's table.
      if (g_variant_get_uint32(value) != 0) route.table = g_variant_get_uint32(value);
      continue;
    } else if (attribute == NM_IP_ROUTE_ATTRIBUTE_TOS &&
               g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE)) {
      route.tos = g_variant_get_byte(value);
      continue;
    } else if (attribute == NM_IP_ROUTE_ATTRIBUTE_MTU && isUint32) {
      route.mtu = g_variant_get_uint32(value);
      continue;
    } else if (attribute == NM_IP_ROUTE_ATTRIBUTE_ADVMSS && isUint32) {
      route.advmss = g_variant_get_uint32(value);
      continue;
    } else if (attribute == NM_IP_ROUTE_ATTRIBUTE_INITCWND && isUint32) {
      route.initcwnd = g_variant_get_uint32(value);
      continue;
    } else if (attribute == NM_IP_ROUTE_ATTRIBUTE_SCOPE &&
               g_variant_is_of_type(value, G_VARIANT_TYPE_BYTE) &&
               g_variant_get_byte(value) == kUniverseScope && typed(source)) {
      continue;  // what netsh writes for a typed route, as the kernel path has it
    }
    others += std::string(others.empty() ? "" : ", ") + *name + "=" + printed(value);
  }
  if (!others.empty()) {
    notes.push_back("the route " + routeText(source) + " also has " + others +
                    ", which the script syntax cannot hold");
  }
  // NetworkManager gives a typed IPv4 route without a gateway or scope of its own the link's
  // scope; the kernel path (and netsh's own writes here) the universe.
  if (route.family() == Family::V4 && route.type != RouteType::Unicast && !route.gateway &&
      !nm_ip_route_get_attribute(source, NM_IP_ROUTE_ATTRIBUTE_SCOPE)) {
    notes.push_back("the route " + routeText(source) + " of type " + routeTypeName(route.type) +
                    " has the link's scope here (NetworkManager's default); exec gives it "
                    "the kernel path's (scope=0 in the connection)");
  }
  return true;
}

// One routing rule of the settings into the script's model; false, with a note, when it matches
// on something the script cannot say (ports, protocol, user ids, suppress_prefixlength) or does
// what it cannot say.
bool readRule(NMIPRoutingRule* source, Family family, Rule& rule, std::vector<std::string>& notes) {
  g_autofree char* text = nm_ip_routing_rule_to_string(
      source, NM_IP_ROUTING_RULE_AS_STRING_FLAGS_NONE, nullptr, nullptr);
  const auto cannot = [&](const char* what) {
    notes.push_back(std::string("the routing rule \"") + (text ? text : "?") + "\" " + what +
                    ", which the script syntax cannot hold; the dump leaves it out");
    return false;
  };
  guint32 uidStart = 0;
  guint32 uidEnd = 0;
  if (nm_ip_routing_rule_get_ipproto(source) != 0 ||
      nm_ip_routing_rule_get_source_port_start(source) != 0 ||
      nm_ip_routing_rule_get_source_port_end(source) != 0 ||
      nm_ip_routing_rule_get_destination_port_start(source) != 0 ||
      nm_ip_routing_rule_get_destination_port_end(source) != 0 ||
      nm_ip_routing_rule_get_suppress_prefixlength(source) >= 0 ||
      nm_ip_routing_rule_get_uid_range(source, &uidStart, &uidEnd)) {
    return cannot("matches on ports, a protocol, user ids or a prefix length to suppress");
  }
  rule.family = family;
  const auto priority = nm_ip_routing_rule_get_priority(source);
  if (priority < 0) return cannot("has no priority");
  rule.priority = static_cast<std::uint32_t>(priority);
  rule.invert = nm_ip_routing_rule_get_invert(source);
  const auto prefix = [](const char* address, guint8 length) -> std::optional<IpPrefix> {
    const auto parsed = parseAddress(address);
    if (!parsed || length == 0) return std::nullopt;
    return IpPrefix{*parsed, length};
  };
  rule.from = prefix(nm_ip_routing_rule_get_from(source), nm_ip_routing_rule_get_from_len(source));
  rule.to = prefix(nm_ip_routing_rule_get_to(source), nm_ip_routing_rule_get_to_len(source));
  if (const char* name = nm_ip_routing_rule_get_iifname(source)) rule.iif = name;
  if (const char* name = nm_ip_routing_rule_get_oifname(source)) rule.oif = name;
  const auto mark = nm_ip_routing_rule_get_fwmark(source);
  const auto mask = nm_ip_routing_rule_get_fwmask(source);
  if (mark != 0 || mask != 0) {
    rule.fwmark = mark;
    rule.fwmask = mask;
  }
  rule.tos = nm_ip_routing_rule_get_tos(source);
  const auto action = ruleActionOfKernel(nm_ip_routing_rule_get_action(source));
  if (!action) return cannot("has an action");
  rule.action = *action;
  if (*action == Rule::Action::Table) rule.table = nm_ip_routing_rule_get_table(source);
  return true;
}

// One family of the settings into the interface's model; notes for what the script cannot say.
void readFamily(NMSettingIPConfig* ip, NMIPConfig* applied, Family family, InterfaceConfig& into,
                std::vector<std::string>& notes) {
  const std::string method = nm_setting_ip_config_get_method(ip);
  const char* familyName = family == Family::V4 ? "ipv4" : "ipv6";
  if (family == Family::V4 && method == NM_SETTING_IP4_CONFIG_METHOD_AUTO) into.dhcp4 = true;
  if (family == Family::V6) {
    // Router discovery (SLAAC) or not, or no IPv6 at all; link-local is static without
    // addresses (how netsh writes router discovery off on an interface with no IPv6 address).
    if (method == NM_SETTING_IP6_CONFIG_METHOD_AUTO) {
      into.ipv6 = InterfaceConfig::Ipv6::RouterDiscovery;
    } else if (method == NM_SETTING_IP6_CONFIG_METHOD_MANUAL ||
               method == NM_SETTING_IP6_CONFIG_METHOD_LINK_LOCAL) {
      into.ipv6 = InterfaceConfig::Ipv6::Static;
    } else if (method == NM_SETTING_IP6_CONFIG_METHOD_DISABLED) {
      into.ipv6 = InterfaceConfig::Ipv6::Disabled;
    } else if (method == NM_SETTING_IP6_CONFIG_METHOD_IGNORE) {
      notes.push_back(
          "ipv6.method ignore: NetworkManager leaves IPv6 to the kernel, which a script "
          "cannot say; exec leaves it so");
    } else if (method == NM_SETTING_IP6_CONFIG_METHOD_DHCP) {
      notes.push_back(
          "ipv6.method dhcp (addresses from DHCPv6 alone) cannot be said in a script; exec "
          "leaves it so");
    }
  }
  if (method == "link-local" && family == Family::V4) {
    notes.push_back(
        "ipv4.method link-local (169.254.0.0/16 addresses) cannot be said in a "
        "script; the dump lists the static addresses only");
  } else if (method == "shared") {
    notes.push_back(std::string(familyName) +
                    ".method shared (connection sharing) cannot be said in a script; the dump "
                    "lists the static addresses only");
  }
  for (guint i = 0; i < nm_setting_ip_config_get_num_addresses(ip); ++i) {
    NMIPAddress* address = nm_setting_ip_config_get_address(ip, i);
    auto parsed = IpAddress::parse(nm_ip_address_get_address(address));
    if (!parsed) continue;
    into.addresses.push_back({{*parsed, static_cast<int>(nm_ip_address_get_prefix(address))}, {}});
  }
  if (const char* gateway = nm_setting_ip_config_get_gateway(ip)) {
    if (auto parsed = IpAddress::parse(gateway)) {
      Route route;
      route.destination = {IpAddress::any(family), 0};
      route.gateway = *parsed;
      route.table = defaultTable(ip);
      const auto metric = effectiveMetric(ip, nullptr, applied);
      if (!metric) {
        notes.push_back(std::string("the gateway ") + gateway +
                        " has NetworkManager's default metric, not yet applied; dumped as 0");
      }
      route.metric = metric.value_or(0);
      into.routes.push_back(route);
    }
  }
  for (guint i = 0; i < nm_setting_ip_config_get_num_routes(ip); ++i) {
    Route route;
    if (readRoute(ip, nm_setting_ip_config_get_route(ip, i), applied, route, notes)) {
      into.routes.push_back(std::move(route));
    }
  }
  for (guint i = 0; i < nm_setting_ip_config_get_num_routing_rules(ip); ++i) {
    Rule rule;
    if (readRule(nm_setting_ip_config_get_routing_rule(ip, i), family, rule, notes)) {
      into.rules.push_back(std::move(rule));
    }
  }
  if (nm_setting_ip_config_get_never_default(ip) && method == "auto") {
    notes.push_back(std::string(familyName) +
                    ".never-default: the gateway that DHCP offers is not used");
  }
}

// The DNS settings of both families as the script's DNS of the interface.
void readDns(NMSettingIPConfig* ip4, NMSettingIPConfig* ip6, InterfaceConfig& into,
             std::vector<std::string>& notes) {
  DnsConfig dns;
  for (auto* ip : {ip4, ip6}) {
    if (!ip) continue;
    for (guint i = 0; i < nm_setting_ip_config_get_num_dns(ip); ++i) {
      dns.servers.push_back(nm_setting_ip_config_get_dns(ip, i));
    }
    // NetworkManager writes the search domains and options of both families together.
    const auto add = [](std::vector<std::string>& list, const char* item) {
      if (item && std::find(list.begin(), list.end(), item) == list.end()) list.emplace_back(item);
    };
    for (guint i = 0; i < nm_setting_ip_config_get_num_dns_searches(ip); ++i) {
      add(dns.search, nm_setting_ip_config_get_dns_search(ip, i));
    }
    for (guint i = 0; i < nm_setting_ip_config_get_num_dns_options(ip); ++i) {
      add(dns.options, nm_setting_ip_config_get_dns_option(ip, i));
    }
  }
  const bool v4Auto = ip4 && std::string_view(nm_setting_ip_config_get_method(ip4)) == "auto";
  const bool autoDns = v4Auto && !nm_setting_ip_config_get_ignore_auto_dns(ip4);
  if (autoDns && dns.servers.empty()) {
    dns.dhcp = true;
  } else if (autoDns) {
    notes.push_back(
        "the DNS servers that DHCP offers are used after these "
        "(ipv4.ignore-auto-dns no)");
  }
  // IPv6's offered servers follow IPv4's in a script: said where the connection has them the
  // other way.
  const std::string_view v6Method = ip6 ? nm_setting_ip_config_get_method(ip6) : "";
  if (v6Method == NM_SETTING_IP6_CONFIG_METHOD_AUTO ||
      v6Method == NM_SETTING_IP6_CONFIG_METHOD_DHCP) {
    const bool v6AutoDns = !nm_setting_ip_config_get_ignore_auto_dns(ip6);
    if (v6AutoDns && !dns.dhcp) {
      notes.push_back(
          "the DNS servers that router advertisements or DHCPv6 offer are used after these "
          "(ipv6.ignore-auto-dns no)");
    } else if (!v6AutoDns && dns.dhcp) {
      notes.push_back(
          "the DNS servers that router advertisements or DHCPv6 offer are not used "
          "(ipv6.ignore-auto-dns yes)");
    }
  }
  into.dns = dns;
}

// Which address family a DNS server entry belongs to; nothing for a scoped one (fe80::1%eth0),
// which NetworkManager 1.42 cannot hold.
std::optional<Family> dnsFamily(const std::string& server) {
  if (server.find('%') != std::string::npos) return std::nullopt;
  const auto parsed = IpAddress::parse(server);
  return parsed ? std::optional(parsed->family) : std::nullopt;
}

// The IPv6 method for the wanted configuration: router discovery (auto), static (manual, or
// link-local where there is no address, since manual needs one) or disabled; left as it was
// where the script does not say (static addresses then beside autoconfiguration, as the kernel
// path keeps them).
std::string ipv6Method(const InterfaceConfig& wanted, const std::string& previous,
                       bool hasAddresses) {
  using Ipv6 = InterfaceConfig::Ipv6;
  if (wanted.ipv6 == Ipv6::RouterDiscovery) return NM_SETTING_IP6_CONFIG_METHOD_AUTO;
  if (wanted.ipv6 == Ipv6::Disabled) return NM_SETTING_IP6_CONFIG_METHOD_DISABLED;
  const bool wasStatic = previous == NM_SETTING_IP6_CONFIG_METHOD_MANUAL ||
                         previous == NM_SETTING_IP6_CONFIG_METHOD_LINK_LOCAL;
  if (wanted.ipv6 == Ipv6::Static || wasStatic) {
    return hasAddresses ? NM_SETTING_IP6_CONFIG_METHOD_MANUAL
                        : NM_SETTING_IP6_CONFIG_METHOD_LINK_LOCAL;
  }
  if (hasAddresses && previous != NM_SETTING_IP6_CONFIG_METHOD_AUTO &&
      previous != NM_SETTING_IP6_CONFIG_METHOD_DHCP) {
    return NM_SETTING_IP6_CONFIG_METHOD_MANUAL;
  }
  return previous;
}

// A route of the script as a route of the settings, every attribute spelt out; null when
// NetworkManager takes no such route (check() says why first).
NMIPRoute* routeFor(const Route& route, std::uint32_t connectionTable) {
  const auto destination = route.destination.address.toString();
  const auto hop = route.gateway ? route.gateway->toString() : std::string{};
  NMIPRoute* entry = nm_ip_route_new(familyOf(route.family()), destination.c_str(),
                                     static_cast<guint>(route.destination.length),
                                     route.gateway ? hop.c_str() : nullptr, route.metric, nullptr);
  if (!entry) return nullptr;
  if (route.source) {
    nm_ip_route_set_attribute(entry, NM_IP_ROUTE_ATTRIBUTE_SRC,
                              g_variant_new_string(route.source->toString().c_str()));
  }
  if (route.onlink) {
    nm_ip_route_set_attribute(entry, NM_IP_ROUTE_ATTRIBUTE_ONLINK, g_variant_new_boolean(TRUE));
  }
  if (route.type != RouteType::Unicast) {
    nm_ip_route_set_attribute(entry, NM_IP_ROUTE_ATTRIBUTE_TYPE,
                              g_variant_new_string(routeTypeName(route.type)));
    // The scope that the kernel path gives such a route (and "ip route" too): NetworkManager
    // would give one without a gateway the link's scope.
    if (route.family() == Family::V4) {
      nm_ip_route_set_attribute(entry, NM_IP_ROUTE_ATTRIBUTE_SCOPE,
                                g_variant_new_byte(kUniverseScope));
    }
  }
  if (route.table != connectionTable) {
    nm_ip_route_set_attribute(entry, NM_IP_ROUTE_ATTRIBUTE_TABLE,
                              g_variant_new_uint32(route.table));
  }
  if (route.tos != 0) {
    nm_ip_route_set_attribute(entry, NM_IP_ROUTE_ATTRIBUTE_TOS, g_variant_new_byte(route.tos));
  }
  const std::pair<const char*, std::uint32_t> limits[] = {
      {NM_IP_ROUTE_ATTRIBUTE_MTU, route.mtu},
      {NM_IP_ROUTE_ATTRIBUTE_ADVMSS, route.advmss},
      {NM_IP_ROUTE_ATTRIBUTE_INITCWND, route.initcwnd}};
  for (const auto& [name, value] : limits) {
    if (value != 0) nm_ip_route_set_attribute(entry, name, g_variant_new_uint32(value));
  }
  return entry;
}

// A rule of the script as a routing rule of the settings (not yet validated).
NMIPRoutingRule* ruleFor(const Rule& rule) {
  NMIPRoutingRule* entry = nm_ip_routing_rule_new(familyOf(rule.family));
  nm_ip_routing_rule_set_priority(entry, rule.priority);
  nm_ip_routing_rule_set_invert(entry, rule.invert);
  if (rule.from) {
    nm_ip_routing_rule_set_from(entry, rule.from->address.toString().c_str(),
                                static_cast<guint8>(rule.from->length));
  }
  if (rule.to) {
    nm_ip_routing_rule_set_to(entry, rule.to->address.toString().c_str(),
                              static_cast<guint8>(rule.to->length));
  }
  if (!rule.iif.empty()) nm_ip_routing_rule_set_iifname(entry, rule.iif.c_str());
  if (!rule.oif.empty()) nm_ip_routing_rule_set_oifname(entry, rule.oif.c_str());
  if (rule.fwmark) nm_ip_routing_rule_set_fwmark(entry, *rule.fwmark, rule.fwmask);
  nm_ip_routing_rule_set_tos(entry, rule.tos);
  nm_ip_routing_rule_set_action(entry, kernelRuleAction(rule.action));
  // A refusing rule consults no table: none, as "ip rule" makes it.
  nm_ip_routing_rule_set_table(entry, rule.action == Rule::Action::Table ? rule.table : 0);
  return entry;
}

// Whether the script says anything of the interface's IPv6: router discovery or IPv6 off, an
// address, a route or a DNS server.
bool speaksOfIpv6(const InterfaceConfig& wanted) {
  const auto v6 = [](const std::string& text) { return text.find(':') != std::string::npos; };
  return wanted.ipv6 || !wanted.addressesOf(Family::V6).empty() ||
         std::any_of(wanted.routes.begin(), wanted.routes.end(),
                     [](const Route& route) { return route.family() == Family::V6; }) ||
         (wanted.dns && std::any_of(wanted.dns->servers.begin(), wanted.dns->servers.end(), v6));
}

void setFamily(NMConnection* connection, const InterfaceConfig& wanted, Family family) {
  NMSettingIPConfig* ip = family == Family::V4 ? nm_connection_get_setting_ip4_config(connection)
                                               : nm_connection_get_setting_ip6_config(connection);
  if (!ip) {
    ip = NM_SETTING_IP_CONFIG(family == Family::V4 ? nm_setting_ip4_config_new()
                                                   : nm_setting_ip6_config_new());
    g_object_set(ip, NM_SETTING_IP_CONFIG_METHOD, family == Family::V4 ? "disabled" : "auto",
                 nullptr);
    nm_connection_add_setting(connection, NM_SETTING(ip));
  }
  const int af = familyOf(family);
  const auto addresses = wanted.addressesOf(family);
  const std::string previous = nm_setting_ip_config_get_method(ip);
  const std::string method = family == Family::V4
                                 ? (wanted.dhcp4        ? "auto"
                                    : addresses.empty() ? "disabled"
                                                        : "manual")
                                 : ipv6Method(wanted, previous, !addresses.empty());
  nm_setting_ip_config_clear_addresses(ip);
  for (const auto* address : addresses) {
    const auto text = address->prefix.address.toString();
    NMIPAddress* entry =
        nm_ip_address_new(af, text.c_str(), static_cast<guint>(address->prefix.length), nullptr);
    if (entry) {
      nm_setting_ip_config_add_address(ip, entry);
      nm_ip_address_unref(entry);
    }
  }
  // The first gateway of the connection's table is the connection's gateway with its metric as
  // the route-metric, where NetworkManager allows a gateway (static addresses present); every
  // other gateway and route is a route of the connection with its own metric, type, table and
  // limits.
  nm_setting_ip_config_clear_routes(ip);
  const auto table = defaultTable(ip);
  const char* gateway = nullptr;
  std::string gatewayText;
  gint64 routeMetric = -1;
  for (const auto& route : wanted.routes) {
    if (route.family() != family) continue;
    if (route.isDefaultGateway() && !route.source && !route.onlink && !gateway &&
        !addresses.empty() && route.type == RouteType::Unicast && route.table == table &&
        route.tos == 0 && route.mtu == 0 && route.advmss == 0 && route.initcwnd == 0) {
      gatewayText = route.gateway->toString();
      gateway = gatewayText.c_str();
      routeMetric = route.metric;
      continue;
    }
    if (NMIPRoute* entry = routeFor(route, table)) {
      nm_setting_ip_config_add_route(ip, entry);
      nm_ip_route_unref(entry);
    }
  }
  nm_setting_ip_config_clear_routing_rules(ip);
  for (const auto& rule : wanted.rules) {
    if (rule.family != family) continue;
    NMIPRoutingRule* entry = ruleFor(rule);
    nm_setting_ip_config_add_routing_rule(ip, entry);
    nm_ip_routing_rule_unref(entry);
  }
  g_object_set(ip, NM_SETTING_IP_CONFIG_METHOD, method.c_str(), NM_SETTING_IP_CONFIG_GATEWAY,
               gateway, NM_SETTING_IP_CONFIG_ROUTE_METRIC, routeMetric, nullptr);
  if (wanted.dns) {
    nm_setting_ip_config_clear_dns(ip);
    for (const auto& server : wanted.dns->servers) {
      if (dnsFamily(server) == family) nm_setting_ip_config_add_dns(ip, server.c_str());
    }
    // source=dhcp: DHCP's servers alone; static servers (or none): those alone. IPv6's servers
    // from router advertisements or DHCPv6 are left as the connection has them where the script
    // says nothing of IPv6 (then the dump would not either).
    if (family == Family::V4 || speaksOfIpv6(wanted)) {
      g_object_set(ip, NM_SETTING_IP_CONFIG_IGNORE_AUTO_DNS, wanted.dns->dhcp ? FALSE : TRUE,
                   nullptr);
    }
  }
}

// Whether a family of this method may hold search domains and resolver options.
bool holdsDnsLists(Family family, const char* method) {
  const std::string_view m = method ? method : "";
  if (family == Family::V4) return m != NM_SETTING_IP4_CONFIG_METHOD_DISABLED;
  return m != NM_SETTING_IP6_CONFIG_METHOD_DISABLED && m != NM_SETTING_IP6_CONFIG_METHOD_IGNORE &&
         m != NM_SETTING_IP6_CONFIG_METHOD_LINK_LOCAL;
}

// The search domains and options go to the first family that may hold them (NetworkManager
// writes both families' together), the other family's are cleared. False when neither may
// (both disabled or without configuration).
bool setDnsLists(NMConnection* connection, const DnsConfig& dns) {
  NMSettingIPConfig* families[] = {nm_connection_get_setting_ip4_config(connection),
                                   nm_connection_get_setting_ip6_config(connection)};
  bool placed = false;
  for (int i = 0; i < 2; ++i) {
    NMSettingIPConfig* ip = families[i];
    if (!ip) continue;
    nm_setting_ip_config_clear_dns_searches(ip);
    nm_setting_ip_config_clear_dns_options(ip, FALSE);
    if (placed ||
        !holdsDnsLists(i == 0 ? Family::V4 : Family::V6, nm_setting_ip_config_get_method(ip))) {
      continue;
    }
    placed = true;
    for (const auto& domain : dns.search) nm_setting_ip_config_add_dns_search(ip, domain.c_str());
    if (!dns.options.empty()) nm_setting_ip_config_clear_dns_options(ip, TRUE);
    for (const auto& option : dns.options) nm_setting_ip_config_add_dns_option(ip, option.c_str());
  }
  return placed || (dns.search.empty() && dns.options.empty());
}

// The setting that holds the link's MTU in a connection of this kind (its "mtu" property);
// null for a kind without one. An ethernet connection gets its wired setting when it has none.
NMSetting* mtuSetting(NMConnection* connection) {
  for (GType type : {NM_TYPE_SETTING_WIRELESS, NM_TYPE_SETTING_INFINIBAND,
                     NM_TYPE_SETTING_IP_TUNNEL, NM_TYPE_SETTING_WIREGUARD, NM_TYPE_SETTING_WIRED}) {
    if (NMSetting* setting = nm_connection_get_setting(connection, type)) return setting;
  }
  if (nm_connection_is_type(connection, NM_SETTING_WIRED_SETTING_NAME) ||
      nm_connection_is_type(connection, NM_SETTING_VETH_SETTING_NAME)) {
    NMSetting* wired = nm_setting_wired_new();
    nm_connection_add_setting(connection, wired);
    return wired;
  }
  return nullptr;
}

// The connection's MTU for the link; nothing when it leaves the MTU as it is (0) or cannot say.
std::optional<std::uint32_t> mtuOf(NMConnection* connection) {
  for (GType type : {NM_TYPE_SETTING_WIRELESS, NM_TYPE_SETTING_INFINIBAND,
                     NM_TYPE_SETTING_IP_TUNNEL, NM_TYPE_SETTING_WIREGUARD, NM_TYPE_SETTING_WIRED}) {
    if (NMSetting* setting = nm_connection_get_setting(connection, type)) {
      guint mtu = 0;
      g_object_get(setting, "mtu", &mtu, nullptr);
      return mtu != 0 ? std::optional<std::uint32_t>(mtu) : std::nullopt;
    }
  }
  return std::nullopt;
}

// The wanted configuration written into a connection's settings (both families, the DNS lists
// and the link's MTU). False when the connection cannot take the MTU or the DNS lists (check()
// says so).
bool setConfig(NMConnection* connection, const InterfaceConfig& wanted) {
  setFamily(connection, wanted, Family::V4);
  setFamily(connection, wanted, Family::V6);
  bool ok = true;
  if (wanted.dns) ok = setDnsLists(connection, *wanted.dns);
  if (wanted.mtu) {
    NMSetting* setting = mtuSetting(connection);
    if (setting) {
      g_object_set(setting, "mtu", static_cast<guint>(*wanted.mtu), nullptr);
    } else {
      ok = false;
    }
  }
  return ok;
}

// Settings as the daemon gave them (GetAppliedConnection) in the form libnm sends: the daemon's
// own form carries the deprecated "routes" and "addresses" beside "route-data" and
// "address-data", and a daemon sent both ignores the latter, losing the routes' attributes
// (src, onlink).
Variant forDaemon(GVariant* appliedReply) {
  Variant settings(g_variant_get_child_value(appliedReply, 0));
  GError* error = nullptr;
  Ref<NMConnection> connection(nm_simple_connection_new_from_dbus(settings.get(), &error));
  if (!connection) {
    g_error_free(error);
    return settings;
  }
  return Variant(
      g_variant_ref_sink(nm_connection_to_dbus(connection.get(), NM_CONNECTION_SERIALIZE_ALL)));
}

// What of an address NetworkManager 1.42 has no setting for, as the script writes it
// ("label=..."); empty when it has none of it. A broadcast address is taken when it is the one
// NetworkManager sets anyway (the subnet's last address), and noprefixroute=yes too: that is how
// NetworkManager sets every address, making the subnet route itself (a dump taken on the kernel
// path while it was stopped lists its addresses so).
std::string addressFlagsOf(const Address& address) {
  std::string flags;
  const auto add = [&](const std::string& flag) { flags += (flags.empty() ? "" : ", ") + flag; };
  if (address.noDad) add("nodad=yes");
  if (address.home) add("home=yes");
  if (address.deprecated) add("preferredlifetime=0");
  if (address.metric != 0) add("metric=" + std::to_string(address.metric));
  if (!address.label.empty()) add("label=" + address.label);
  if (address.broadcast) {
    auto last = address.prefix.network();
    for (int bit = address.prefix.length; bit < last.maxPrefix(); ++bit) {
      last.bytes[static_cast<std::size_t>(bit / 8)] |= static_cast<std::uint8_t>(0x80 >> (bit % 8));
    }
    if (*address.broadcast != last) add("broadcast=" + address.broadcast->toString());
  }
  return flags;
}

// What NetworkManager 1.42 cannot hold of a route: several nexthops, an IPv6 route's preference
// or type of service, a protocol tag, a lifetime, and what its own check of the route's
// attributes refuses.
void checkRoute(const InterfaceConfig& wanted, const Route& route,
                std::vector<Diagnostic>& problems) {
  const auto refuse = [&](const std::string& what) {
    problems.push_back({route.at, "NetworkManager 1.42 cannot hold " + what + " of the route " +
                                      route.destination.toString() + " (" + quoted(wanted.name) +
                                      ")"});
  };
  if (!route.nexthops.empty()) refuse("several nexthops (a multipath route)");
  if (route.preference != RoutePreference::Medium) {
    refuse(std::string("the preference pref=") + routePreferenceName(route.preference));
  }
  if (route.family() == Family::V6 && route.tos != 0) refuse("a type of service (tos=)");
  if (route.keepsProtocolTag())
    refuse("the protocol tag proto=" + routeProtocolName(route.protocol));
  if (route.expires != 0) refuse("a lifetime (validlifetime=)");
  NMIPRoute* entry = routeFor(route, 0);
  if (!entry) {
    refuse("the destination or gateway");
    return;
  }
  g_auto(GStrv) names = nm_ip_route_get_attribute_names(entry);
  for (char** name = names; name && *name; ++name) {
    if (route.family() == Family::V6 && std::string_view(*name) == NM_IP_ROUTE_ATTRIBUTE_TOS) {
      continue;  // said above
    }
    GError* gerror = nullptr;
    if (!nm_ip_route_attribute_validate(*name, nm_ip_route_get_attribute(entry, *name),
                                        familyOf(route.family()), nullptr, &gerror)) {
      refuse(std::string(*name) + " (" + failureOf(gerror).message + ")");
    }
  }
  nm_ip_route_unref(entry);
}

// Whether the configuration gives the interface nothing to hold.
bool holdsNothing(const InterfaceConfig& wanted) {
  return !wanted.dhcp4 && wanted.addresses.empty() && wanted.routes.empty() &&
         wanted.rules.empty() && !wanted.mtu && !wanted.ipv6 &&
         (!wanted.dns || (!wanted.dns->dhcp && wanted.dns->servers.empty() &&
                          wanted.dns->search.empty() && wanted.dns->options.empty()));
}

// A new ethernet connection bound to the interface.
Ref<NMConnection> newConnection(const std::string& interface) {
  Ref<NMConnection> connection(nm_simple_connection_new());
  auto* general = nm_setting_connection_new();
  g_autofree char* uuid = nm_utils_uuid_generate();
  const auto id = "lanvane " + interface;
  g_object_set(general, NM_SETTING_CONNECTION_ID, id.c_str(), NM_SETTING_CONNECTION_UUID, uuid,
               NM_SETTING_CONNECTION_TYPE, NM_SETTING_WIRED_SETTING_NAME,
               NM_SETTING_CONNECTION_INTERFACE_NAME, interface.c_str(), nullptr);
  nm_connection_add_setting(connection.get(), general);
  nm_connection_add_setting(connection.get(), nm_setting_wired_new());
  return connection;
}

// The IPv6 addresses of an interface that it holds for a while (global, with a lifetime: what
// router advertisements or DHCPv6 gave it), each with its flags (IFA_F_*), from this network
// namespace's /proc/net/if_inet6; keyed by the file's spelling of the address.
std::map<std::string, unsigned> addressesWithLifetime(const std::string& name) {
  std::map<std::string, unsigned> result;
  FILE* file = std::fopen("/proc/net/if_inet6", "re");
  if (!file) return result;
  char address[33];
  char device[IF_NAMESIZE + 1];
  unsigned index = 0, length = 0, scope = 0, flags = 0;
  while (std::fscanf(file, "%32s %x %x %x %x %16s", address, &index, &length, &scope, &flags,
                     device) == 6) {
    constexpr unsigned kPermanent = 0x80;  // IFA_F_PERMANENT: no lifetime
    if (name == device && scope == 0 && (flags & kPermanent) == 0) result[address] = flags;
  }
  std::fclose(file);
  return result;
}

// Whether every address of `before` is held again (perhaps still tentative: its duplicate
// address detection is the kernel's, over an address that did not change).
bool heldAgain(const std::string& name, const std::vector<std::string>& before) {
  const auto now = addressesWithLifetime(name);
  return std::all_of(before.begin(), before.end(),
                     [&](const std::string& address) { return now.count(address) != 0; });
}

// ---- The checkpoints netsh makes, and whose a checkpoint is ----
//
// NetworkManager says of a checkpoint only its devices, when it was made and when it rolls back
// by itself, not who made it. So netsh, as root, records each checkpoint it makes in
// /run/lanvane/nm-checkpoint-N (N the number in its D-Bus path): the path and NetworkManager's
// creation time of it, in a file that the netsh holding the checkpoint keeps locked (flock) for
// as long as it lives. A record that nobody holds locked is the way back of a netsh that was
// killed before its switch was kept or put back; a checkpoint with no record (or whose creation
// time is not the recorded one: NetworkManager numbers checkpoints afresh when it restarts) is
// another program's.

constexpr const char* kRecordDirectory = "/run/lanvane";
constexpr std::string_view kRecordPrefix = "nm-checkpoint-";

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Root's directory of records, made 0700 when missing; nothing unless it is root's and nobody
// else may open it (another user's directory in its place could fake or hide records).
Fd recordDirectory() {
  if (geteuid() != 0) return Fd{};
  if (mkdir(kRecordDirectory, 0700) != 0 && errno != EEXIST) return Fd{};
  Fd directory(open(kRecordDirectory, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!directory || fstat(directory.get(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 077) != 0)
    return Fd{};
  return directory;
}

// The number at the end of a checkpoint's path ("/org/freedesktop/NetworkManager/Checkpoint/3").
std::string checkpointNumber(const std::string& path) {
  const auto slash = path.rfind('/');
  const auto number = path.substr(slash == std::string::npos ? 0 : slash + 1);
  const bool digits = !number.empty() && std::all_of(number.begin(), number.end(),
                                                     [](char c) { return c >= '0' && c <= '9'; });
  return digits ? number : std::string{};
}

// NetworkManager's creation time of a checkpoint (CLOCK_BOOTTIME milliseconds), read from the
// daemon itself (libnm may not have seen a checkpoint just made yet).
std::optional<gint64> createdOf(GDBusConnection* bus, const std::string& path) {
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_sync(
      bus, NM_DBUS_SERVICE, path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", NM_DBUS_INTERFACE_CHECKPOINT, "Created"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kQuickTimeoutMs, nullptr, &error));
  if (!reply) {
    g_error_free(error);
    return std::nullopt;
  }
  Variant value(g_variant_get_child_value(reply.get(), 0));
  Variant inner(g_variant_get_variant(value.get()));
  if (!g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_INT64)) return std::nullopt;
  return g_variant_get_int64(inner.get());
}

// The record of one checkpoint that this netsh holds: locked while it lives, removed when the
// checkpoint is let go or rolled back.
class Record {
 public:
  Record() = default;
  // Records the checkpoint at `path`, made at `created`; an empty record where netsh cannot
  // (not root, or the directory is not root's own).
  static Record make(const std::string& path, gint64 created) {
    Record record;
    const auto number = checkpointNumber(path);
    Fd directory = recordDirectory();
    if (number.empty() || !directory) return record;
    const auto name = std::string(kRecordPrefix) + number;
    // Written and locked under another name first, so that nobody sees it unlocked.
    const auto draft = name + ".new";
    unlinkat(directory.get(), draft.c_str(), 0);
    Fd file(openat(directory.get(), draft.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file || flock(file.get(), LOCK_EX | LOCK_NB) != 0) return record;
    const auto text = path + " " + std::to_string(created) + "\n";
    if (write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        renameat(directory.get(), draft.c_str(), directory.get(), name.c_str()) != 0) {
      unlinkat(directory.get(), draft.c_str(), 0);
      return record;
    }
    record.directory_ = std::move(directory);
    record.file_ = std::move(file);
    record.name_ = name;
    return record;
  }
  // Takes over a record left behind (its file already locked by us).
  static Record adopt(Fd directory, Fd file, std::string name) {
    Record record;
    record.directory_ = std::move(directory);
    record.file_ = std::move(file);
    record.name_ = std::move(name);
    return record;
  }
  // The checkpoint is gone: so is its record.
  void remove() {
    if (file_) unlinkat(directory_.get(), name_.c_str(), 0);
    file_.reset();
    directory_.reset();
  }

 private:
  Fd directory_;
  Fd file_;
  std::string name_;
};

// A record found in the directory: the checkpoint it names, and whether a living netsh holds it.
struct Recorded {
  std::string path;
  gint64 created = 0;
  bool held = false;  // locked by a netsh that still runs
  Record record;      // ours to remove, when nobody held it
};

std::vector<Recorded> recordsFound() {
  std::vector<Recorded> found;
  Fd directory = recordDirectory();
  if (!directory) return found;
  DIR* listing = fdopendir(dup(directory.get()));
  if (!listing) return found;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kRecordPrefix) && !name.ends_with(".new")) names.emplace_back(name);
  }
  closedir(listing);
  for (const auto& name : names) {
    Fd file(openat(directory.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) continue;
    Recorded recorded;
    char text[256] = {};
    const auto got = read(file.get(), text, sizeof text - 1);
    char path[200] = {};
    long long created = 0;
    if (got <= 0 || std::sscanf(text, "%199s %lld", path, &created) != 2) continue;
    recorded.path = path;
    recorded.created = created;
    recorded.held = flock(file.get(), LOCK_EX | LOCK_NB) != 0;
    if (!recorded.held) {
      recorded.record = Record::adopt(Fd(dup(directory.get())), std::move(file), name);
    }
    found.push_back(std::move(recorded));
  }
  return found;
}

// Milliseconds of CLOCK_BOOTTIME, the clock of a checkpoint's creation time.
gint64 boottimeMs() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<gint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// ---- The client ----

// One interface while it changes: what it had, to be put back without a checkpoint.
struct Touched {
  std::string name;
  Ref<NMDevice> device;
  std::string connectionPath;  // the settings connection changed (or made)
  bool created = false;
  Variant previousSettings;  // the connection's settings before (not when made)
  bool previousUnsaved = false;
  Variant previousApplied;         // the applied connection before; null when none was active
  std::string previousActivePath;  // the settings connection that was active, if any
  const InterfaceConfig* wanted = nullptr;
  // The addresses that router advertisements had given it, kept through the switch.
  std::vector<std::string> autoconfigured;
  // What it held of IPv6 before that NetworkManager puts back only once a router advertises
  // again (after a new activation): its addresses with a lifetime and its IPv6 routes.
  std::vector<std::string> addressesBefore;
  std::vector<std::string> routesBefore;
  bool changed = false;    // its settings were written (or the connection made)
  bool reapplied = false;  // the device took them through Reapply, not a new activation
};

class Client final : public Daemon {
 public:
  Client(GMainContext* context, GDBusConnection* bus, NMClient* client)
      : context_(context), bus_(bus), client_(client) {}

  ~Client() override {
    keep();
    // libnm finishes its own pending work on our context before it lets go.
    GObject* watcher = nm_client_get_context_busy_watcher(client_.get());
    g_object_ref(watcher);
    client_.reset();
    bool released = false;
    g_object_weak_ref(
        watcher, [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &released);
    g_object_unref(watcher);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    runUntil([&] { return released; }, deadline);
    bus_.reset();
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  Role role(const std::string& interface) override {
    NMDevice* device = deviceOf(interface);
    if (!device) return Role::Unknown;
    if (!nm_device_get_managed(device) || nm_device_get_state(device) <= NM_DEVICE_STATE_UNMANAGED)
      return Role::Unmanaged;
    // A connection NetworkManager generated for what it found set up by someone else: writing
    // settings there would make it NetworkManager's own.
    NMActiveConnection* active = nm_device_get_active_connection(device);
    if (active &&
        (nm_active_connection_get_state_flags(active) & NM_ACTIVATION_STATE_FLAG_EXTERNAL) != 0)
      return Role::External;
    return Role::Managed;
  }

  bool runsResolver() override {
    const char* mode = nm_client_get_dns_mode(client_.get());
    const char* manager = nm_client_get_dns_rc_manager(client_.get());
    return mode && std::string_view(mode) != "none" && manager &&
           std::string_view(manager) != "unmanaged";
  }

  Attachment attachment(const std::string& interface) override {
    Attachment attachment;
    NMDevice* device = deviceOf(interface);
    if (!device) return attachment;
    if (NM_IS_DEVICE_WIFI(device)) {
      if (NMAccessPoint* point = nm_device_wifi_get_active_access_point(NM_DEVICE_WIFI(device))) {
        if (GBytes* ssid = nm_access_point_get_ssid(point)) {
          gsize size = 0;
          const auto* bytes = static_cast<const char*>(g_bytes_get_data(ssid, &size));
          attachment.ssid = std::string(bytes ? bytes : "", bytes ? size : 0);
        }
        if (const char* bssid = nm_access_point_get_bssid(point)) {
          for (const char* c = bssid; *c; ++c)
            attachment.bssid += static_cast<char>(g_ascii_tolower(*c));
        }
      }
    }
    if (NMDhcpConfig* dhcp = nm_device_get_dhcp4_config(device)) {
      if (const char* server = nm_dhcp_config_get_one_option(dhcp, "dhcp_server_identifier"))
        attachment.dhcpServer = server;
      // The lease's end less its length: when it was granted (or last renewed).
      const char* expiry = nm_dhcp_config_get_one_option(dhcp, "expiry");
      const char* length = nm_dhcp_config_get_one_option(dhcp, "dhcp_lease_time");
      char* endOfExpiry = nullptr;
      char* endOfLength = nullptr;
      const long long until = expiry ? std::strtoll(expiry, &endOfExpiry, 10) : 0;
      const long long seconds = length ? std::strtoll(length, &endOfLength, 10) : 0;
      if (expiry && length && endOfExpiry != expiry && *endOfExpiry == 0 && endOfLength != length &&
          *endOfLength == 0 && until > seconds && seconds > 0)
        attachment.leaseStart = until - seconds;
    }
    return attachment;
  }

  std::optional<Reading> read(const std::string& interface, std::string* error) override {
    Reading reading;
    reading.config.name = interface;
    NMDevice* device = deviceOf(interface);
    if (!device) {
      *error = "NetworkManager does not know " + quoted(interface);
      return std::nullopt;
    }
    if (!nm_device_get_active_connection(device)) {
      reading.config.dns = DnsConfig{};
      reading.notes.push_back("no NetworkManager connection is active on " + quoted(interface));
      return reading;
    }
    Failure failure;
    auto applied = appliedConnection(device, &failure);
    if (!applied) {
      *error = "cannot read the settings applied to " + quoted(interface) + ": " + failure.message;
      return std::nullopt;
    }
    GError* gerror = nullptr;
    Ref<NMConnection> connection(nm_simple_connection_new_from_dbus(
        Variant(g_variant_get_child_value(applied.get(), 0)).get(), &gerror));
    if (!connection) {
      *error = "NetworkManager's settings of " + quoted(interface) +
               " cannot be read: " + failureOf(gerror).message;
      return std::nullopt;
    }
    NMSettingIPConfig* ip4 = nm_connection_get_setting_ip4_config(connection.get());
    NMSettingIPConfig* ip6 = nm_connection_get_setting_ip6_config(connection.get());
    if (ip4)
      readFamily(ip4, nm_device_get_ip4_config(device), Family::V4, reading.config, reading.notes);
    if (ip6)
      readFamily(ip6, nm_device_get_ip6_config(device), Family::V6, reading.config, reading.notes);
    readDns(ip4, ip6, reading.config, reading.notes);
    reading.config.mtu = mtuOf(connection.get());
    // One note each, in the order first said.
    std::vector<std::string> notes;
    for (auto& note : reading.notes) {
      if (std::find(notes.begin(), notes.end(), note) == notes.end()) notes.push_back(note);
    }
    reading.notes = std::move(notes);
    return reading;
  }

  std::vector<Diagnostic> check(const InterfaceConfig& wanted) override {
    std::vector<Diagnostic> problems;
    if (wanted.dns) {
      for (const auto& server : wanted.dns->servers) {
        if (!dnsFamily(server)) {
          problems.push_back({wanted.dns->at,
                              "NetworkManager 1.42 cannot hold a DNS server with "
                              "a scope (" +
                                  server + ") for " + quoted(wanted.name)});
        }
      }
    }
    for (const auto& address : wanted.addresses) {
      if (address.peer) {
        problems.push_back({address.at, "NetworkManager 1.42 cannot hold the peer address (peer=" +
                                            address.peer->toString() + ") of " +
                                            quoted(wanted.name)});
      }
      if (const auto flags = addressFlagsOf(address); !flags.empty()) {
        problems.push_back({address.at, "NetworkManager 1.42 cannot hold " + flags +
                                            " of the address " + address.prefix.toString() + " (" +
                                            quoted(wanted.name) + "): it has no setting for that"});
      }
      if (address.prefix.family() == Family::V6 && wanted.ipv6 == InterfaceConfig::Ipv6::Disabled) {
        problems.push_back({address.at, "IPv6 is disabled on " + quoted(wanted.name) +
                                            " (ipv6=disabled), which then holds no IPv6 address"});
      }
    }
    for (const auto& route : wanted.routes) checkRoute(wanted, route, problems);
    for (const auto& rule : wanted.rules) {
      NMIPRoutingRule* entry = ruleFor(rule);
      GError* gerror = nullptr;
      if (!nm_ip_routing_rule_validate(entry, &gerror)) {
        problems.push_back({rule.at, "NetworkManager cannot hold this routing rule of " +
                                         quoted(wanted.name) + ": " + failureOf(gerror).message});
      }
      nm_ip_routing_rule_unref(entry);
    }
    NMDevice* device = deviceOf(wanted.name);
    if (device && !nm_device_get_active_connection(device) && !holdsNothing(wanted) &&
        !NM_IS_DEVICE_ETHERNET(device)) {
      problems.push_back({wanted.at, "no NetworkManager connection is active on " +
                                         quoted(wanted.name) +
                                         ", and netsh makes one only for a wired interface: "
                                         "connect it first"});
      return problems;
    }
    // What else NetworkManager refuses, it says itself when it checks the settings.
    bool complete = true;
    auto connection = draft(wanted, &complete);
    if (!complete && wanted.mtu && connection && !mtuSetting(connection.get())) {
      problems.push_back({wanted.at, "NetworkManager has no MTU setting for the connection of " +
                                         quoted(wanted.name) + " (" +
                                         nm_connection_get_connection_type(connection.get()) +
                                         "): set subinterface mtu= cannot be held"});
    } else if (!complete && wanted.dns) {
      problems.push_back({wanted.dns->at,
                          "NetworkManager holds search domains and resolver options (search=, "
                          "options=) only for IPv4 or IPv6 that is configured, and " +
                              quoted(wanted.name) + " has neither"});
    }
    // NetworkManager's own check, where nothing above was refused (it would say the same).
    GError* gerror = nullptr;
    if (problems.empty() && connection && complete &&
        !nm_connection_verify(connection.get(), &gerror)) {
      problems.push_back({wanted.at, "NetworkManager cannot hold this configuration of " +
                                         quoted(wanted.name) + ": " + failureOf(gerror).message});
    }
    return problems;
  }

  Outcome apply(const std::vector<InterfaceConfig>& wanted, int timeoutSeconds,
                const std::function<bool()>& interrupted) override {
    Switch change;
    change.interrupted = interrupted;
    change.timeoutSeconds = timeoutSeconds;
    change.deadline = Clock::now() + std::chrono::seconds(timeoutSeconds);
    try {
      planTouched(change, wanted);
      refuseCheckpointsInTheWay(change.touched);
      if (!change.touched.empty() && mayUseCheckpoints()) {
        change.checkpoint = createCheckpoint(change.touched, timeoutSeconds);
        if (const auto created = change.checkpoint.empty()
                                     ? std::nullopt
                                     : createdOf(bus_.get(), change.checkpoint)) {
          change.record = Record::make(change.checkpoint, *created);
        }
      }
      writeSettings(change);
      activateAll(change);
      waitUntilHeld(change);
      waitForAutoconfigured(change);
    } catch (const Refused& refused) {
      return putBackAfter(change, refused);
    }
    Outcome outcome;
    outcome.changed = anyChanged(change.touched);
    record(change);
    return outcome;
  }

  void keep() override {
    if (!doneCheckpoint_.empty()) destroyCheckpoint(std::exchange(doneCheckpoint_, {}));
    doneRecord_.remove();
    done_.clear();
  }

  bool rollBackAfter(int seconds) override {
    if (doneCheckpoint_.empty()) return false;
    Failure failure;
    Variant reply(call(
        NM_DBUS_PATH, NM_DBUS_INTERFACE, "CheckpointAdjustRollbackTimeout",
        g_variant_new("(ou)", doneCheckpoint_.c_str(), static_cast<guint>(std::max(seconds, 1))),
        nullptr, kQuickTimeoutMs, &failure));
    return static_cast<bool>(reply);
  }

  std::vector<std::string> undo() override {
    auto checkpoint = std::exchange(doneCheckpoint_, {});
    auto touched = std::exchange(done_, {});
    auto failures = checkpoint.empty() ? restore(touched) : rollback(checkpoint, touched);
    doneRecord_.remove();
    return failures;
  }

  std::vector<std::string> settleLeftTrials() override {
    std::vector<std::string> said;
    for (auto& recorded : recordsFound()) {
      if (recorded.held) continue;
      NMCheckpoint* checkpoint = checkpointAt(recorded.path);
      if (!checkpoint || nm_checkpoint_get_created(checkpoint) != recorded.created) {
        recorded.record.remove();  // NetworkManager rolled it back itself, or restarted
        continue;
      }
      std::vector<Ref<NMDevice>> devices;
      std::string names;
      const GPtrArray* covered = nm_checkpoint_get_devices(checkpoint);
      for (guint i = 0; covered && i < covered->len; ++i) {
        auto* device = static_cast<NMDevice*>(covered->pdata[i]);
        devices.emplace_back(NM_DEVICE(g_object_ref(device)));
        const char* name = nm_device_get_iface(device);
        names += (names.empty() ? "" : ", ") + quoted(name ? name : "?");
      }
      Failure failure;
      Variant reply(call(NM_DBUS_PATH, NM_DBUS_INTERFACE, "CheckpointRollback",
                         g_variant_new("(o)", recorded.path.c_str()), G_VARIANT_TYPE("(a{su})"),
                         kQuickTimeoutMs, &failure));
      if (!reply) {
        said.push_back("cannot put back " + names +
                       " from the trial that a killed netsh left: " + failure.message);
        continue;
      }
      recorded.record.remove();
      // libnm has seen the rollback once the checkpoint is gone from its list; then the devices
      // are given the time to come up again.
      const auto deadline = Clock::now() + std::chrono::seconds(30);
      runUntil([&] { return checkpointAt(recorded.path) == nullptr; }, deadline);
      runUntil(
          [&] {
            return std::all_of(devices.begin(), devices.end(), [](const Ref<NMDevice>& device) {
              const auto state = nm_device_get_state(device.get());
              return state <= NM_DEVICE_STATE_DISCONNECTED || state == NM_DEVICE_STATE_ACTIVATED ||
                     state == NM_DEVICE_STATE_FAILED;
            });
          },
          deadline);
      said.push_back("the trial on " + names +
                     " that a killed netsh left unanswered was put back first, through "
                     "NetworkManager's checkpoint of it");
    }
    return said;
  }

  Permission switchPermission() override {
    Failure failure;
    Variant reply(call(NM_DBUS_PATH, NM_DBUS_INTERFACE, "GetPermissions", nullptr,
                       G_VARIANT_TYPE("(a{ss})"), kQuickTimeoutMs, &failure));
    if (!reply) return Permission::Unknown;
    Variant permissions(g_variant_get_child_value(reply.get(), 0));
    std::vector<Permission> answers;
    for (const char* action : {"org.freedesktop.NetworkManager.settings.modify.system",
                               "org.freedesktop.NetworkManager.network-control"}) {
      const char* result = nullptr;
      const std::string_view word =
          g_variant_lookup(permissions.get(), action, "&s", &result) ? result : "";
      answers.push_back(word == "yes"    ? Permission::Yes
                        : word == "auth" ? Permission::Auth
                        : word == "no"   ? Permission::No
                                         : Permission::Unknown);
    }
    for (const Permission worst : {Permission::No, Permission::Auth, Permission::Unknown}) {
      if (std::find(answers.begin(), answers.end(), worst) != answers.end()) return worst;
    }
    return Permission::Yes;
  }

 private:
  template <typename Done>
  bool runUntil(Done done, Clock::time_point deadline) {
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      GSource* tick = g_timeout_source_new(static_cast<guint>(std::min<long>(left.count(), 100)));
      g_source_set_callback(
          tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(tick, context_);
      g_main_context_iteration(context_, TRUE);
      g_source_destroy(tick);
      g_source_unref(tick);
    }
    return true;
  }

  // A method call on NetworkManager that may ask for interactive authorization; the reply, or
  // null with *failure set.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* parameters,
                 const GVariantType* replyType, int timeoutMs, Failure* failure) {
    GAsyncResult* result = nullptr;
    g_dbus_connection_call(
        bus_.get(), NM_DBUS_SERVICE, path, interface, method, parameters, replyType,
        G_DBUS_CALL_FLAGS_ALLOW_INTERACTIVE_AUTHORIZATION, timeoutMs, nullptr,
        [](GObject*, GAsyncResult* done, gpointer into) {
          *static_cast<GAsyncResult**>(into) = G_ASYNC_RESULT(g_object_ref(done));
        },
        &result);
    runUntil([&] { return result != nullptr; }, Clock::time_point::max());
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(bus_.get(), result, &error);
    g_object_unref(result);
    if (!reply) *failure = failureOf(error);
    return reply;
  }

  static Outcome::Status statusOf(const Failure& failure) {
    return failure.denied ? Outcome::Status::NotAuthorized : Outcome::Status::Failed;
  }

  // The device of this name, when it is the interface of that name here (NetworkManager in
  // another network namespace knows devices of the same names).
  NMDevice* deviceOf(const std::string& interface) {
    NMDevice* device = nm_client_get_device_by_iface(client_.get(), interface.c_str());
    if (!device ||
        !sameHardwareAddress(nm_device_get_hw_address(device), hardwareAddress(interface))) {
      return nullptr;
    }
    return device;
  }

  // The applied connection of the device as (a{sa{sv}}t).
  Variant appliedConnection(NMDevice* device, Failure* failure) {
    return Variant(call(nm_object_get_path(NM_OBJECT(device)), NM_DBUS_INTERFACE_DEVICE,
                        "GetAppliedConnection", g_variant_new("(u)", 0u),
                        G_VARIANT_TYPE("(a{sa{sv}}t)"), kQuickTimeoutMs, failure));
  }

  // The settings the interface would get: those of the connection active on it (or a new one)
  // with the wanted configuration written in.
  Ref<NMConnection> draft(const InterfaceConfig& wanted, bool* complete = nullptr) {
    Ref<NMConnection> connection;
    NMDevice* device = deviceOf(wanted.name);
    NMActiveConnection* active = device ? nm_device_get_active_connection(device) : nullptr;
    NMRemoteConnection* remote = active ? nm_active_connection_get_connection(active) : nullptr;
    connection = remote ? Ref<NMConnection>(nm_simple_connection_new_clone(NM_CONNECTION(remote)))
                        : newConnection(wanted.name);
    const bool all = setConfig(connection.get(), wanted);
    if (complete) *complete = all;
    return connection;
  }

  // Makes the device take its changed connection: reapplied in place, or activated when it is
  // new or NetworkManager refuses to reapply.
  bool activate(Touched& entry, Failure* failure) {
    const char* device = nm_object_get_path(NM_OBJECT(entry.device.get()));
    if (!entry.created && entry.previousApplied) {
      Variant reply(call(device, NM_DBUS_INTERFACE_DEVICE, "Reapply",
                         g_variant_new("(@a{sa{sv}}tu)",
                                       g_variant_new_array(G_VARIANT_TYPE("{sa{sv}}"), nullptr, 0),
                                       guint64{0}, 0u),
                         nullptr, kInteractiveTimeoutMs, failure));
      entry.reapplied = reply != nullptr;
      if (reply || failure->denied) return reply != nullptr;
    }
    Variant reply(call(NM_DBUS_PATH, NM_DBUS_INTERFACE, "ActivateConnection",
                       g_variant_new("(ooo)", entry.connectionPath.c_str(), device, "/"),
                       G_VARIANT_TYPE("(o)"), kInteractiveTimeoutMs, failure));
    return reply != nullptr;
  }

  // One apply() under way: what it has touched so far, its checkpoint, and its time.
  struct Switch {
    std::function<bool()> interrupted;
    int timeoutSeconds = 0;
    Clock::time_point deadline;
    std::vector<Touched> touched;
    std::string checkpoint;  // empty when NetworkManager made none
    Record record;           // of the checkpoint, where netsh could record it

    bool stopped() const { return interrupted && interrupted(); }
  };

  // Why a step of apply() stops it; everything touched is put back then.
  struct Refused {
    Outcome::Status status;
    std::string message;
  };

  static void throwIfStopped(const Switch& change) {
    if (change.stopped()) throw Refused{Outcome::Status::Failed, "interrupted by a signal"};
  }

  // The interfaces that change, each with what it has now. An interface without a connection
  // that is to hold nothing is left as it is, so that a dump applies back without making
  // connections.
  void planTouched(Switch& change, const std::vector<InterfaceConfig>& wanted) {
    for (const auto& interface : wanted) {
      NMDevice* device = deviceOf(interface.name);
      if (device && !nm_device_get_active_connection(device) && holdsNothing(interface)) continue;
      if (!device) {
        throw Refused{Outcome::Status::Failed,
                      "NetworkManager does not know " + quoted(interface.name)};
      }
      Touched entry;
      entry.name = interface.name;
      entry.device.reset(NM_DEVICE(g_object_ref(device)));
      entry.wanted = &interface;
      if (NMActiveConnection* active = nm_device_get_active_connection(device)) {
        if (NMRemoteConnection* remote = nm_active_connection_get_connection(active)) {
          entry.connectionPath = nm_object_get_path(NM_OBJECT(remote));
          entry.previousActivePath = entry.connectionPath;
          entry.previousUnsaved = nm_remote_connection_get_unsaved(remote);
          entry.previousSettings.reset(g_variant_ref_sink(
              nm_connection_to_dbus(NM_CONNECTION(remote), NM_CONNECTION_SERIALIZE_ALL)));
        }
        Failure failure;
        entry.previousApplied = appliedConnection(device, &failure);
        for (const auto& [address, flags] : addressesWithLifetime(entry.name)) {
          constexpr unsigned kTemporary = 0x01;  // IFA_F_TEMPORARY: a new one comes instead
          if ((flags & kTemporary) == 0) entry.addressesBefore.push_back(address);
        }
        entry.routesBefore = ipv6Routes(device);
      }
      change.touched.push_back(std::move(entry));
    }
  }

  // Persists every touched interface's new settings, in its connection or a new one.
  void writeSettings(Switch& change) {
    for (auto& entry : change.touched) {
      throwIfStopped(change);
      auto connection = draft(*entry.wanted);
      NMSettingIPConfig* ip6 = nm_connection_get_setting_ip6_config(connection.get());
      if (ip6 && std::string_view(nm_setting_ip_config_get_method(ip6)) ==
                     NM_SETTING_IP6_CONFIG_METHOD_AUTO) {
        for (const auto& [address, flags] : addressesWithLifetime(entry.name)) {
          entry.autoconfigured.push_back(address);
        }
      }
      if (entry.connectionPath.empty()) {
        addConnection(entry, connection.get());
      } else {
        updateConnection(entry, connection.get());
      }
      entry.changed = true;
    }
  }

  void addConnection(Touched& entry, NMConnection* connection) {
    Failure failure;
    Variant reply(call(NM_DBUS_PATH_SETTINGS, NM_DBUS_INTERFACE_SETTINGS, "AddConnection2",
                       g_variant_new("(@a{sa{sv}}u@a{sv})",
                                     nm_connection_to_dbus(connection, NM_CONNECTION_SERIALIZE_ALL),
                                     NM_SETTINGS_ADD_CONNECTION2_FLAG_TO_DISK,
                                     g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                       G_VARIANT_TYPE("(oa{sv})"), kInteractiveTimeoutMs, &failure));
    if (!reply) {
      throw Refused{statusOf(failure),
                    "cannot add a connection for " + quoted(entry.name) + ": " + failure.message};
    }
    const char* path = nullptr;
    g_variant_get_child(reply.get(), 0, "&o", &path);
    entry.connectionPath = path;
    entry.created = true;
  }

  void updateConnection(const Touched& entry, NMConnection* connection) {
    Failure failure;
    Variant reply(call(entry.connectionPath.c_str(), NM_DBUS_INTERFACE_SETTINGS_CONNECTION,
                       "Update2",
                       g_variant_new("(@a{sa{sv}}u@a{sv})",
                                     nm_connection_to_dbus(connection, NM_CONNECTION_SERIALIZE_ALL),
                                     NM_SETTINGS_UPDATE2_FLAG_TO_DISK,
                                     g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                       G_VARIANT_TYPE("(a{sv})"), kInteractiveTimeoutMs, &failure));
    if (!reply) {
      throw Refused{statusOf(failure),
                    "cannot change the settings of " + quoted(entry.name) + ": " + failure.message};
    }
  }

  // Makes every touched device take its new settings.
  void activateAll(Switch& change) {
    for (auto& entry : change.touched) {
      Failure failure;
      if (!activate(entry, &failure)) {
        throw Refused{statusOf(failure), "cannot apply the settings to " + quoted(entry.name) +
                                             ": " + failure.message};
      }
    }
  }

  // What the devices were last seen to lack while apply() waits for them: the first one's
  // shortfall, and whether one failed for good.
  struct Waiting {
    std::string why;
    bool failed = false;
  };

  // Waits until every touched device holds its configuration. NetworkManager may take a reapply
  // without applying all of it (1.42 leaves out static addresses beside DHCP): a device that is
  // up, with its lease, but still differs after a moment is activated again, once.
  void waitUntilHeld(Switch& change) {
    Waiting waiting;
    bool held = false;
    const auto settled = [&] {
      if (change.stopped()) {
        waiting.why = "interrupted by a signal";
        waiting.failed = true;
        return true;
      }
      waiting.why.clear();
      held = true;
      for (const auto& entry : change.touched) {
        if (const auto shortfall = shortfallOf(entry)) {
          waiting.why = shortfall->why;
          waiting.failed = waiting.failed || shortfall->kind == Shortfall::Kind::Failed;
          held = false;
          break;
        }
      }
      return held || waiting.failed;
    };
    runUntil(settled, std::min(change.deadline, Clock::now() + kReapplyGrace));
    if (!held && !waiting.failed) {
      activateAgainWhereReapplyFellShort(change, waiting);
      runUntil(settled, change.deadline);
    }
    if (!held) {
      std::string message =
          waiting.why.empty() ? "NetworkManager did not apply the settings" : waiting.why;
      if (!waiting.failed) message += " within " + std::to_string(change.timeoutSeconds) + " s";
      throw Refused{Outcome::Status::Failed, message};
    }
  }

  void activateAgainWhereReapplyFellShort(Switch& change, Waiting& waiting) {
    for (auto& entry : change.touched) {
      if (!entry.reapplied) continue;
      const auto shortfall = shortfallOf(entry);
      if (!shortfall) continue;
      if (shortfall->kind == Shortfall::Kind::Failed) waiting.failed = true;
      if (shortfall->kind != Shortfall::Kind::Differs) continue;
      Failure failure;
      entry.reapplied = false;
      Variant reply(call(NM_DBUS_PATH, NM_DBUS_INTERFACE, "ActivateConnection",
                         g_variant_new("(ooo)", entry.connectionPath.c_str(),
                                       nm_object_get_path(NM_OBJECT(entry.device.get())), "/"),
                         G_VARIANT_TYPE("(o)"), kInteractiveTimeoutMs, &failure));
      if (!reply) {
        throw Refused{statusOf(failure),
                      "cannot activate " + quoted(entry.name) + " again: " + failure.message};
      }
    }
  }

  // NetworkManager 1.42 sets up the link's IPv6 again on any reapply that changes IP settings,
  // even of IPv4 alone (it turns IPv6 off and on, for its own link-local address): the kernel
  // drops every IPv6 address and route of the link, and NetworkManager puts the autoconfigured
  // ones and the routers' routes back at once, from what it learnt of the routers. A switch that
  // keeps router discovery ends once they are held again; it does not wait the second or so of
  // their duplicate address detection, as they are not what it changed.
  void waitForAutoconfigured(const Switch& change) {
    runUntil(
        [&] {
          return change.stopped() ||
                 std::all_of(change.touched.begin(), change.touched.end(),
                             [](const Touched& entry) {
                               return entry.autoconfigured.empty() ||
                                      heldAgain(entry.name, entry.autoconfigured);
                             });
        },
        std::min(change.deadline, Clock::now() + kAutoconfiguredGrace));
    throwIfStopped(change);
  }

  // Kept until the caller's whole change holds (the checkpoint is let go then) or is undone.
  void record(Switch& change) {
    for (auto& entry : change.touched) entry.wanted = nullptr;
    done_ = std::move(change.touched);
    doneCheckpoint_ = std::move(change.checkpoint);
    doneRecord_ = std::move(change.record);
  }

  // The one way out of a failed apply(): every touched interface put back, through the
  // checkpoint when there is one.
  Outcome putBackAfter(Switch& change, const Refused& refused) {
    Outcome outcome;
    outcome.status = refused.status;
    outcome.message = refused.message;
    outcome.notPutBack = change.checkpoint.empty() ? restore(change.touched)
                                                   : rollback(change.checkpoint, change.touched);
    change.record.remove();
    outcome.changed = anyChanged(change.touched);
    return outcome;
  }

  static bool anyChanged(const std::vector<Touched>& touched) {
    return std::any_of(touched.begin(), touched.end(),
                       [](const Touched& entry) { return entry.changed; });
  }

  // What keeps a device from holding its wanted configuration: it is still on its way there
  // (Waits), failed for good (Failed), or is up, with its lease, but holds other addresses or
  // routes (Differs).
  struct Shortfall {
    enum class Kind : std::uint8_t { Waits, Failed, Differs };
    Kind kind;
    std::string why;
  };

  // Nothing when the device holds its wanted configuration now.
  std::optional<Shortfall> shortfallOf(const Touched& entry) {
    if (auto shortfall = activationShortfall(entry)) return shortfall;
    for (Family family : {Family::V4, Family::V6}) {
      if (auto shortfall = addressShortfall(entry, family)) return shortfall;
      if (auto shortfall = routeShortfall(entry, family)) return shortfall;
    }
    return std::nullopt;
  }

  // The device activated, with its own connection.
  static std::optional<Shortfall> activationShortfall(const Touched& entry) {
    NMDevice* device = entry.device.get();
    const auto& name = entry.wanted->name;
    const auto state = nm_device_get_state(device);
    if (state == NM_DEVICE_STATE_FAILED) {
      return Shortfall{Shortfall::Kind::Failed, "NetworkManager failed to activate " +
                                                    quoted(name) + ": " +
                                                    reasonText(nm_device_get_state_reason(device))};
    }
    if (state != NM_DEVICE_STATE_ACTIVATED) {
      return Shortfall{Shortfall::Kind::Waits, quoted(name) + " was not activated again (" +
                                                   waitingFor(device, *entry.wanted) + ")"};
    }
    NMActiveConnection* active = nm_device_get_active_connection(device);
    NMRemoteConnection* remote = active ? nm_active_connection_get_connection(active) : nullptr;
    if (!remote || entry.connectionPath != nm_object_get_path(NM_OBJECT(remote))) {
      return Shortfall{Shortfall::Kind::Waits, "another connection took " + quoted(name)};
    }
    return std::nullopt;
  }

  static NMIPConfig* ipConfigOf(NMDevice* device, Family family) {
    return family == Family::V4 ? nm_device_get_ip4_config(device)
                                : nm_device_get_ip6_config(device);
  }

  // The family's addresses: IPv4 exactly as wanted (with the DHCP lease); IPv6 keeps its
  // link-local and autoconfigured addresses too.
  static std::optional<Shortfall> addressShortfall(const Touched& entry, Family family) {
    const auto& wanted = *entry.wanted;
    std::set<IpPrefix> expected;
    for (const auto* address : wanted.addressesOf(family)) expected.insert(address->prefix);
    if (family == Family::V4 && wanted.dhcp4) {
      const auto lease = leasedPrefix(entry.device.get());
      if (!lease)
        return Shortfall{Shortfall::Kind::Waits, quoted(wanted.name) + " got no DHCP lease"};
      expected.insert(*lease);
    }
    const auto held = addressesHeld(ipConfigOf(entry.device.get(), family));
    const bool exact = family == Family::V4;
    const bool present = std::includes(held.begin(), held.end(), expected.begin(), expected.end());
    if (present && (!exact || held == expected)) return std::nullopt;
    return Shortfall{Shortfall::Kind::Differs, quoted(wanted.name) + " does not hold the wanted " +
                                                   (family == Family::V4 ? "IPv4" : "IPv6") +
                                                   " addresses (wanted: " + prefixList(expected) +
                                                   "; held: " + prefixList(held) + ")"};
  }

  // The address and prefix length of the device's DHCP lease, if it has one.
  static std::optional<IpPrefix> leasedPrefix(NMDevice* device) {
    NMDhcpConfig* lease = nm_device_get_dhcp4_config(device);
    const char* leased = lease ? nm_dhcp_config_get_one_option(lease, "ip_address") : nullptr;
    const char* mask = lease ? nm_dhcp_config_get_one_option(lease, "subnet_mask") : nullptr;
    const auto address = parseAddress(leased);
    const auto length = mask ? maskToPrefix(mask) : std::nullopt;
    if (!address || !length) return std::nullopt;
    return IpPrefix{*address, *length};
  }

  static std::set<IpPrefix> addressesHeld(NMIPConfig* config) {
    std::set<IpPrefix> held;
    GPtrArray* addresses = config ? nm_ip_config_get_addresses(config) : nullptr;
    for (guint i = 0; addresses && i < addresses->len; ++i) {
      auto* address = static_cast<NMIPAddress*>(addresses->pdata[i]);
      if (auto parsed = IpAddress::parse(nm_ip_address_get_address(address))) {
        held.insert({*parsed, static_cast<int>(nm_ip_address_get_prefix(address))});
      }
    }
    return held;
  }

  static std::string prefixList(const std::set<IpPrefix>& prefixes) {
    std::string text;
    for (const auto& prefix : prefixes) text += (text.empty() ? "" : " ") + prefix.toString();
    return text.empty() ? std::string("none") : text;
  }

  // Every gateway and route of the family with its metric, as the kernel holds it. Routes of
  // another type go through no device, and NetworkManager lists only those of the device.
  static std::optional<Shortfall> routeShortfall(const Touched& entry, Family family) {
    const auto& wanted = *entry.wanted;
    NMIPConfig* config = ipConfigOf(entry.device.get(), family);
    GPtrArray* routes = config ? nm_ip_config_get_routes(config) : nullptr;
    for (const auto& route : wanted.routes) {
      if (route.family() != family || route.type != RouteType::Unicast) continue;
      if (holdsRoute(routes, route)) continue;
      return Shortfall{Shortfall::Kind::Differs,
                       quoted(wanted.name) + " does not hold the route to " +
                           route.destination.toString() +
                           (route.gateway ? " via " + route.gateway->toString() : std::string{})};
    }
    return std::nullopt;
  }

  static bool holdsRoute(GPtrArray* routes, const Route& route) {
    const auto any = IpAddress::any(route.family());
    for (guint i = 0; routes && i < routes->len; ++i) {
      auto* candidate = static_cast<NMIPRoute*>(routes->pdata[i]);
      if (static_cast<int>(nm_ip_route_get_prefix(candidate)) == route.destination.length &&
          IpAddress::parse(nm_ip_route_get_dest(candidate)) == route.destination.address &&
          parseAddress(nm_ip_route_get_next_hop(candidate)).value_or(any) ==
              route.gateway.value_or(any) &&
          nm_ip_route_get_metric(candidate) == metricInKernel(route) &&
          tableOf(candidate) == route.table) {
        return true;
      }
    }
    return false;
  }

  // The table of a route that the device holds: its "table" attribute, else the main one.
  static std::uint32_t tableOf(NMIPRoute* route) {
    GVariant* table = nm_ip_route_get_attribute(route, NM_IP_ROUTE_ATTRIBUTE_TABLE);
    return table && g_variant_is_of_type(table, G_VARIANT_TYPE_UINT32) &&
                   g_variant_get_uint32(table)
               ? g_variant_get_uint32(table)
               : kMainTable;
  }

  // The metric the kernel gives a route: IPv6 takes metric 0 as 1024.
  static gint64 metricInKernel(const Route& route) {
    return route.family() == Family::V6 && route.metric == 0 ? 1024 : route.metric;
  }

  // What a device that is not activated yet is waiting for, in words.
  static std::string waitingFor(NMDevice* device, const InterfaceConfig& wanted) {
    if (NM_IS_DEVICE_ETHERNET(device) &&
        !nm_device_ethernet_get_carrier(NM_DEVICE_ETHERNET(device))) {
      return "no carrier: the cable is unplugged or the other end is down";
    }
    switch (nm_device_get_state(device)) {
      case NM_DEVICE_STATE_UNAVAILABLE:
        return "the device is not available";
      case NM_DEVICE_STATE_DISCONNECTED:
        return "disconnected";
      case NM_DEVICE_STATE_NEED_AUTH:
        return "it waits for secrets";
      case NM_DEVICE_STATE_IP_CONFIG:
        return wanted.dhcp4 ? "no DHCP lease" : "its IP configuration is not done";
      default:
        return "still activating";
    }
  }

  NMCheckpoint* checkpointAt(const std::string& path) {
    const GPtrArray* checkpoints = nm_client_get_checkpoints(client_.get());
    for (guint i = 0; checkpoints && i < checkpoints->len; ++i) {
      auto* checkpoint = static_cast<NMCheckpoint*>(checkpoints->pdata[i]);
      if (path == nm_object_get_path(NM_OBJECT(checkpoint))) return checkpoint;
    }
    return nullptr;
  }

  // A checkpoint of a device about to change would put it back when it rolls back, undoing a
  // switch that was kept meanwhile: a switch does not start under one. It is not netsh's to
  // destroy: a netsh that still runs holds a trial there, or another program (or user) made it.
  // (What a killed netsh left behind was put back before the switch was planned.)
  void refuseCheckpointsInTheWay(const std::vector<Touched>& touched) {
    const GPtrArray* checkpoints = nm_client_get_checkpoints(client_.get());
    if (!checkpoints || checkpoints->len == 0) return;
    const auto records = recordsFound();
    for (guint i = 0; i < checkpoints->len; ++i) {
      auto* checkpoint = static_cast<NMCheckpoint*>(checkpoints->pdata[i]);
      std::string names;
      const GPtrArray* covered = nm_checkpoint_get_devices(checkpoint);
      for (guint j = 0; covered && j < covered->len; ++j) {
        auto* device = static_cast<NMDevice*>(covered->pdata[j]);
        for (const auto& entry : touched) {
          if (entry.device.get() == device)
            names += (names.empty() ? "" : " and ") + quoted(entry.name);
        }
      }
      if (names.empty()) continue;
      const std::string path = nm_object_get_path(NM_OBJECT(checkpoint));
      const auto created = nm_checkpoint_get_created(checkpoint);
      const auto record = std::find_if(records.begin(), records.end(), [&](const Recorded& r) {
        return r.path == path && r.created == created;
      });
      const auto timeout = nm_checkpoint_get_rollback_timeout(checkpoint);
      const auto left = (created + static_cast<gint64>(timeout) * 1000 - boottimeMs()) / 1000;
      const std::string when = timeout == 0
                                   ? "when whoever made it says so"
                                   : "in " + std::to_string(std::max<gint64>(left, 1)) + " s";
      if (record != records.end() && !record->held) {
        throw Refused{Outcome::Status::Failed, "a netsh that was killed left a trial on " + names +
                                                   ", which NetworkManager puts back " + when +
                                                   ": switch again after that"};
      }
      if (record != records.end()) {
        throw Refused{Outcome::Status::Failed, "another netsh is trying a switch of " + names +
                                                   ", which NetworkManager puts back " + when +
                                                   " unless it is kept: answer that trial first"};
      }
      // Only root reads netsh's records; to anyone else, whose it is stays unknown.
      const std::string whose = geteuid() == 0 ? " that another program made" : "";
      throw Refused{Outcome::Status::Failed,
                    "NetworkManager holds a checkpoint of " + names + " (" + path + ")" + whose +
                        "; it puts " + names + " back " + when +
                        ", which would undo this switch: wait for it, or have whoever made it "
                        "end it"};
    }
  }

  bool mayUseCheckpoints() {
    Failure failure;
    Variant reply(call(NM_DBUS_PATH, NM_DBUS_INTERFACE, "GetPermissions", nullptr,
                       G_VARIANT_TYPE("(a{ss})"), kQuickTimeoutMs, &failure));
    if (!reply) return false;
    Variant permissions(g_variant_get_child_value(reply.get(), 0));
    const char* result = nullptr;
    return g_variant_lookup(permissions.get(), "org.freedesktop.NetworkManager.checkpoint-rollback",
                            "&s", &result) &&
           std::string_view(result) == "yes";
  }

  // A checkpoint of the devices, or empty when NetworkManager makes none (then own snapshots
  // serve). Should netsh die before it is done, NetworkManager rolls back by itself.
  std::string createCheckpoint(const std::vector<Touched>& touched, int timeoutSeconds) {
    std::vector<const char*> paths;
    for (const auto& entry : touched)
      paths.push_back(nm_object_get_path(NM_OBJECT(entry.device.get())));
    paths.push_back(nullptr);
    Failure failure;
    Variant reply(
        call(NM_DBUS_PATH, NM_DBUS_INTERFACE, "CheckpointCreate",
             g_variant_new("(^aouu)", paths.data(),
                           static_cast<guint>(timeoutSeconds) + kCheckpointGraceSeconds,
                           static_cast<guint>(NM_CHECKPOINT_CREATE_FLAG_DELETE_NEW_CONNECTIONS)),
             G_VARIANT_TYPE("(o)"), kQuickTimeoutMs, &failure));
    if (!reply) return {};
    const char* path = nullptr;
    g_variant_get_child(reply.get(), 0, "&o", &path);
    return path;
  }

  void destroyCheckpoint(const std::string& checkpoint) {
    Failure failure;
    Variant(call(NM_DBUS_PATH, NM_DBUS_INTERFACE, "CheckpointDestroy",
                 g_variant_new("(o)", checkpoint.c_str()), nullptr, kQuickTimeoutMs, &failure));
  }

  // Puts everything back through the checkpoint; failing that, from the snapshots.
  std::vector<std::string> rollback(const std::string& checkpoint, std::vector<Touched>& touched) {
    Failure failure;
    Variant reply(call(NM_DBUS_PATH, NM_DBUS_INTERFACE, "CheckpointRollback",
                       g_variant_new("(o)", checkpoint.c_str()), G_VARIANT_TYPE("(a{su})"),
                       kQuickTimeoutMs, &failure));
    if (!reply) return restore(touched);
    std::vector<std::string> failures;
    Variant results(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, results.get());
    const char* device = nullptr;
    guint32 result = 0;
    while (g_variant_iter_next(&iter, "{&su}", &device, &result)) {
      if (result == NM_ROLLBACK_RESULT_OK) continue;
      for (const auto& entry : touched) {
        if (nm_object_get_path(NM_OBJECT(entry.device.get())) == std::string_view(device)) {
          failures.push_back("NetworkManager could not put " + quoted(entry.name) + " back");
        }
      }
    }
    waitForActivation(touched);
    whatIsNotBack(touched, failures);
    return failures;
  }

  // Puts every touched interface's settings and activation back from the snapshots.
  std::vector<std::string> restore(std::vector<Touched>& touched) {
    std::vector<std::string> failures;
    for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
      auto& entry = *it;
      if (!entry.changed) continue;
      Failure failure;
      if (entry.created) {
        Variant reply(call(entry.connectionPath.c_str(), NM_DBUS_INTERFACE_SETTINGS_CONNECTION,
                           "Delete", nullptr, nullptr, kInteractiveTimeoutMs, &failure));
        if (!reply)
          failures.push_back("cannot remove the connection made for " + quoted(entry.name) + ": " +
                             failure.message);
        continue;
      }
      const guint32 storage = entry.previousUnsaved ? NM_SETTINGS_UPDATE2_FLAG_IN_MEMORY_ONLY
                                                    : NM_SETTINGS_UPDATE2_FLAG_TO_DISK;
      Variant reply(call(entry.connectionPath.c_str(), NM_DBUS_INTERFACE_SETTINGS_CONNECTION,
                         "Update2",
                         g_variant_new("(@a{sa{sv}}u@a{sv})", entry.previousSettings.get(), storage,
                                       g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                         G_VARIANT_TYPE("(a{sv})"), kInteractiveTimeoutMs, &failure));
      if (!reply) {
        failures.push_back("cannot put the settings of " + quoted(entry.name) +
                           " back: " + failure.message);
        continue;
      }
      if (!entry.previousApplied) continue;
      const char* device = nm_object_get_path(NM_OBJECT(entry.device.get()));
      const auto applied = forDaemon(entry.previousApplied.get());
      Variant reapplied(call(device, NM_DBUS_INTERFACE_DEVICE, "Reapply",
                             g_variant_new("(@a{sa{sv}}tu)", applied.get(), guint64{0}, 0u),
                             nullptr, kInteractiveTimeoutMs, &failure));
      if (reapplied) continue;
      Variant activated(call(NM_DBUS_PATH, NM_DBUS_INTERFACE, "ActivateConnection",
                             g_variant_new("(ooo)", entry.previousActivePath.c_str(), device, "/"),
                             G_VARIANT_TYPE("(o)"), kInteractiveTimeoutMs, &failure));
      if (!activated) {
        failures.push_back("cannot activate the previous connection of " + quoted(entry.name) +
                           " again: " + failure.message);
      }
    }
    waitForActivation(touched);
    whatIsNotBack(touched, failures);
    return failures;
  }

  // The device's IPv6 routes as NetworkManager holds them, each as a line of text.
  static std::vector<std::string> ipv6Routes(NMDevice* device) {
    std::vector<std::string> lines;
    NMIPConfig* config = nm_device_get_ip6_config(device);
    GPtrArray* routes = config ? nm_ip_config_get_routes(config) : nullptr;
    for (guint i = 0; routes && i < routes->len; ++i) {
      auto* route = static_cast<NMIPRoute*>(routes->pdata[i]);
      lines.push_back(routeText(route) + " metric " +
                      std::to_string(nm_ip_route_get_metric(route)) + " table " +
                      std::to_string(tableOf(route)));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // What of a device's IPv6 addresses with a lifetime and routes from before is not held now.
  static std::vector<std::string> missingOf(const Touched& entry) {
    std::vector<std::string> missing;
    const auto addresses = addressesWithLifetime(entry.name);
    for (const auto& address : entry.addressesBefore) {
      if (!addresses.count(address)) missing.push_back(spelt(address));
    }
    const auto routes = ipv6Routes(entry.device.get());
    for (const auto& route : entry.routesBefore) {
      if (!std::binary_search(routes.begin(), routes.end(), route))
        missing.push_back("the route " + route.substr(0, route.find(" metric ")));
    }
    return missing;
  }

  // /proc/net/if_inet6's spelling of an address (32 hexadecimal digits) as an address.
  static std::string spelt(const std::string& hex) {
    std::string text;
    for (std::size_t i = 0; i + 4 <= hex.size(); i += 4) text += (i ? ":" : "") + hex.substr(i, 4);
    const auto parsed = IpAddress::parse(text);
    return parsed ? parsed->toString() : text;
  }

  // After everything was put back: NetworkManager puts a device's autoconfigured addresses and
  // its routers' routes back only once a router advertises again after a new activation. Waited
  // for a while; what is still missing then is said, never called back as it was.
  void whatIsNotBack(const std::vector<Touched>& touched, std::vector<std::string>& failures) {
    const auto back = [](const Touched& entry) {
      return !entry.changed || !entry.previousApplied || missingOf(entry).empty();
    };
    runUntil([&] { return std::all_of(touched.begin(), touched.end(), back); },
             Clock::now() + kAutoconfiguredGrace);
    for (const auto& entry : touched) {
      if (back(entry)) continue;
      std::string list;
      for (const auto& item : missingOf(entry)) list += (list.empty() ? "" : ", ") + item;
      failures.push_back(quoted(entry.name) +
                         " has its previous settings back, but not yet what router "
                         "advertisements or DHCPv6 gave it (" +
                         list + "); NetworkManager adds that when a router next answers");
    }
  }

  // Gives interfaces that had an active connection before the time to have one again, and the
  // others the time to let go of the one they got.
  void waitForActivation(const std::vector<Touched>& touched) {
    runUntil(
        [&] {
          return std::all_of(touched.begin(), touched.end(), [](const Touched& entry) {
            const auto state = nm_device_get_state(entry.device.get());
            if (!entry.previousApplied) return !nm_device_get_active_connection(entry.device.get());
            return state == NM_DEVICE_STATE_ACTIVATED || state == NM_DEVICE_STATE_FAILED;
          });
        },
        Clock::now() + std::chrono::seconds(30));
  }

  GMainContext* context_;
  Ref<GDBusConnection> bus_;
  Ref<NMClient> client_;
  std::vector<Touched> done_;   // what the last successful apply() changed
  std::string doneCheckpoint_;  // and its checkpoint, if it made one
  Record doneRecord_;           // and the record of that checkpoint
};

// Keeps the termination signals away from the threads that GLib starts meanwhile (GDBus's
// worker): a signal aimed at the process must reach the thread that holds it while interfaces
// change, so that they are put back before netsh ends.
class ThreadsWithoutTermination {
 public:
  ThreadsWithoutTermination() {
    sigset_t termination;
    sigemptyset(&termination);
    for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&termination, signal);
    pthread_sigmask(SIG_BLOCK, &termination, &previous_);
  }
  ~ThreadsWithoutTermination() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  ThreadsWithoutTermination(const ThreadsWithoutTermination&) = delete;
  ThreadsWithoutTermination& operator=(const ThreadsWithoutTermination&) = delete;

 private:
  sigset_t previous_;
};

Daemon* connectClient(std::string* error) {
  const ThreadsWithoutTermination threads;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto giveUp = [&](GError* gerror) -> Daemon* {
    if (gerror) *error = "cannot reach NetworkManager: " + failureOf(gerror).message;
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return nullptr;
  };
  GError* gerror = nullptr;
  // A connection of our own, not the process-wide one, so that it goes with the client.
  g_autofree char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &gerror);
  if (!address) return giveUp(gerror);
  Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &gerror));
  if (!bus) return giveUp(gerror);
  Variant owned(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", NM_DBUS_SERVICE), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, kQuickTimeoutMs, nullptr, &gerror));
  if (!owned) return giveUp(gerror);
  gboolean running = FALSE;
  g_variant_get(owned.get(), "(b)", &running);
  if (!running) return giveUp(nullptr);
  auto* client = static_cast<NMClient*>(g_initable_new(
      NM_TYPE_CLIENT, nullptr, &gerror, NM_CLIENT_DBUS_CONNECTION, bus.get(), nullptr));
  if (!client) return giveUp(gerror);
  return new Client(context, bus.release(), client);
}

}  // namespace
}  // namespace netsh::nm

extern "C" __attribute__((visibility("default"))) netsh::nm::Daemon* netsh_nm_connect(
    std::string* error) {
  try {
    return netsh::nm::connectClient(error);
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
}
