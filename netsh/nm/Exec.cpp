#include "nm/Exec.h"

#include <unistd.h>

#include <linux/rtnetlink.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <sstream>

namespace netsh::nm {
namespace {

std::vector<std::string> namesIn(const NetConfig& config) {
  std::vector<std::string> names;
  for (const auto& interface : config.interfaces) names.push_back(interface.name);
  return names;
}

}  // namespace

Split splitFor(const NetConfig& config, std::ostream& err) {
  std::string error;
  auto split = Split::of(namesIn(config), &error);
  if (!error.empty()) {
    err << "netsh: warning: " << error << "; every interface is taken as the kernel's\n";
  }
  return split;
}

Split splitFor(const std::vector<Command>& commands, std::ostream& err) {
  NetConfig config;
  for (const auto& command : commands) {
    if (config.find(command.name)) continue;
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
    errors.push_back({{"netsh", 0},
                      error + "; nothing was changed, so that no interface is "
                              "changed behind NetworkManager's back"});
  }
  return split;
}

std::optional<InterfaceConfig> startFromManaged(const Split& split, const std::string& interface) {
  if (!split.managed(interface)) return std::nullopt;
  std::string error;
  auto reading = split.backend().read(interface, &error);
  if (!reading) return std::nullopt;
  return reading->config;
}

void checkManaged(const NetConfig& config, const Split& split, const std::string& resolver,
                  std::vector<Diagnostic>& errors) {
  for (const auto& interface : config.interfaces) {
    if (split.managed(interface.name)) {
      const auto problems = split.backend().check(interface);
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
  if (split.reachable()) {
    reason += ", or let NetworkManager manage it";
  }
  return reason;
}

std::string namesOf(const NetConfig& config) {
  std::string text;
  for (std::size_t i = 0; i < config.interfaces.size(); ++i) {
    if (i > 0) text += i + 1 == config.interfaces.size() ? " and " : ", ";
    text += quote(config.interfaces[i].name);
  }
  return text;
}

void warnDhcpClients(const NetConfig& kernelPart, const KernelState& state, std::ostream& err) {
  for (const auto& interface : kernelPart.interfaces) {
    if (interface.dhcp4) continue;
    const auto* link = state.link(interface.name);
    if (!link) continue;
    for (const auto& address : state.addresses) {
      if (address.ifindex == link->index && address.local.family() == Family::V4 &&
          address.scope == RT_SCOPE_UNIVERSE && !address.permanent) {
        err << "netsh: warning: a DHCP client holds " << quote(interface.name) << " (lease "
            << address.local.address.toString()
            << "); it may take the interface back when it renews: stop it for a lasting static "
               "configuration\n";
        break;
      }
    }
  }
}

InterfaceConfig* firstKernelInterface(NetConfig& config, const Split& split) {
  for (auto& interface : config.interfaces) {
    if (!split.managed(interface.name)) return &interface;
  }
  return nullptr;
}

int applyManagedOnly(const Split& split, const std::vector<InterfaceConfig>& interfaces,
                     std::ostream& err, const std::function<bool()>& interrupted) {
  std::ostringstream notPutBack;
  const auto failure = split.apply(interfaces, notPutBack, interrupted);
  if (failure.empty()) return 0;
  if (notPutBack.str().empty()) {
    err << "netsh: " << failure << "; nothing was changed\n";
  } else {
    err << "netsh: " << failure << "; not everything could be put back:\n" << notPutBack.str();
  }
  return 1;
}

std::optional<std::string> readStandardInput(std::string* error) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const auto n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return text;
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = std::string("cannot read the script from standard input: ") + std::strerror(errno);
      return std::nullopt;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace netsh::nm
