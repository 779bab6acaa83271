#include "Dump.h"

#include <algorithm>

#include "Parser.h"

namespace netsh {
namespace {

// The banner and pushd line that open a context.
void section(std::string& out, const char* title, const char* context) {
  out += "# ----------------------------------\n# ";
  out += title;
  out += "\n# ----------------------------------\npushd ";
  out += context;
  out += "\n\n";
}

// An interface's IPv4 addresses (or source=dhcp, or addr=none) and default gateways.
void ipv4Block(std::string& out, const InterfaceConfig& interface) {
  const auto name = quote(interface.name);
  const auto addresses = interface.addressesOf(Family::V4);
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
    out += '\n';
  };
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
    if (!route.isGatewayLine()) continue;
    out += (firstGateway ? "set address name=" : "add address name=") + name +
           " gateway=" + route.gateway->toString() + " gwmetric=" + std::to_string(route.metric) +
           "\n";
    firstGateway = false;
  }
}

// The interface's routes of one family, default gateways of IPv4 aside.
void routeLines(std::string& out, const InterfaceConfig& interface, Family family) {
  const auto name = quote(interface.name);
  for (const auto& route : interface.routes) {
    if (route.family() != family || route.isGatewayLine()) continue;
    out += "add route prefix=";
    out += route.destination.toString();
    out += " interface=";
    out += name;
    if (route.gateway) {
      out += " nexthop=";
      out += route.gateway->toString();
    }
    out += " metric=";
    out += std::to_string(route.metric);
    if (route.source) {
      out += " src=";
      out += route.source->toString();
    }
    if (route.onlink) out += " onlink=yes";
    out += '\n';
  }
}

// The interface's DNS servers, when it has any to say.
void dnsLines(std::string& out, const InterfaceConfig& interface) {
  if (!interface.dns) return;
  const auto name = quote(interface.name);
  const auto& dns = *interface.dns;
  if (dns.dhcp) {
    out += "set dns name=" + name + " source=dhcp register=PRIMARY\n";
    return;
  }
  if (dns.servers.empty()) {
    out += "set dns name=" + name + " source=static addr=none register=PRIMARY\n";
    return;
  }
  out += "set dns name=" + name + " source=static addr=" + dns.servers[0] + " register=PRIMARY\n";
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
  out.reserve(lines * 96);
  section(out, "Interface IP Configuration", "interface ip");
  if (!config.dnsNote.empty()) out += "# " + config.dnsNote + "\n";
  if (!config.leftOut.empty()) {
    out += "# Left out, run by other programs:";
    for (std::size_t i = 0; i < config.leftOut.size(); ++i)
      out += (i ? ", " : " ") + config.leftOut[i];
    out += "\n";
  }
  for (const auto& interface : config.interfaces) {
    out += "\n# Interface IP Configuration for " + quote(interface.name) + "\n\n";
    for (const auto& note : interface.notes) out += "# " + note + "\n";
    ipv4Block(out, interface);
    routeLines(out, interface, Family::V4);
    for (const auto& note : interface.notes) out += "# " + note + "\n";
    dnsLines(out, interface);
  }
  out += "\n\npopd\n# End of interface IP configuration\n";

  bool anyV6 = false;
  for (const auto& interface : config.interfaces) {
    const bool hasV6 = !interface.addressesOf(Family::V6).empty() ||
                       std::any_of(interface.routes.begin(), interface.routes.end(),
                                   [](const Route& r) { return r.family() == Family::V6; });
    if (!hasV6) continue;
    if (!anyV6) {
      out += "\n";
      section(out, "Interface IPv6 Configuration", "interface ipv6");
      anyV6 = true;
    }
    out += "\n# Interface IPv6 Configuration for " + quote(interface.name) + "\n\n";
    for (const auto* address : interface.addressesOf(Family::V6)) {
      out += "add address interface=" + quote(interface.name) +
             " address=" + address->prefix.toString() +
             (address->peer ? " peer=" + address->peer->toString() : "") + "\n";
    }
    routeLines(out, interface, Family::V6);
  }
  if (anyV6) out += "\n\npopd\n# End of interface IPv6 configuration\n";
  return out;
}

}  // namespace netsh
