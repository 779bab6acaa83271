#include "Shell.h"

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <ostream>
#include <utility>

#include "Dump.h"
#include "Kernel.h"
#include "Lease.h"
#include "Privilege.h"
#include "Resolver.h"
#include "Script.h"
#include "nm/Exec.h"
#include "nm/Split.h"

namespace netsh {

const char* const kUsage =
    R"(Usage: netsh interface ip dump            print a script that recreates the IP configuration
       netsh exec FILE                    check FILE whole, then apply it (all or nothing)
       netsh exec -                       the same with the script on standard input
       netsh interface ip COMMAND ...     run one command of the "interface ip" context
       netsh interface ipv6 COMMAND ...   run one command of the "interface ipv6" context
       netsh -h                           show this help

Commands (values may be quoted: name="eth0"):
  interface ip:
    set address name=IF source=static addr=A mask=M [gateway=G|none [gwmetric=N]]
    set address name=IF source=static addr=none
    set address name=IF source=dhcp
    set address name=IF gateway=G|none [gwmetric=N]
    add address name=IF addr=A mask=M | gateway=G [gwmetric=N]
    delete address name=IF addr=A | gateway=G|all
    set dns name=IF source=static addr=S|none [register=PRIMARY]
    set dns name=IF source=dhcp
    add dns name=IF addr=S [index=N]          (S may be IPv4 or IPv6)
    delete dns name=IF addr=S|all
    add route prefix=P/LEN interface=IF [nexthop=G] [metric=N]
    delete route prefix=P/LEN interface=IF [nexthop=G]
  interface ipv6:
    add address interface=IF address=A[/LEN]   (LEN defaults to 64)
    delete address interface=IF address=A[/LEN]
    add route prefix=P/LEN interface=IF [nexthop=G] [metric=N]   (metric 0 means 1024)
    delete route prefix=P/LEN interface=IF [nexthop=G]
  pushd CONTEXT, popd and lines naming a context change the context; # starts a comment.
  Metrics are the kernel's route metrics: gwmetric=0 is metric 0, not "automatic".

exec: every interface that the script names gets exactly the addresses, gateways and routes
  that the script lists, in both families (full state); interfaces it does not name are left
  alone. Link-local addresses, addresses with a lifetime (autoconfiguration, DHCP) and routes
  made by the kernel, router advertisements or a DHCP client are neither listed nor touched.
  Every bad line is reported as FILE:LINE: reason, and then nothing is changed. If a change is
  refused half-way, the interfaces are put back as they were. A single command on the command
  line starts from the interface's current configuration instead.

NetworkManager: where it runs and manages an interface, that interface goes through it. exec
  changes the settings of the connection active there (or makes one bound to the interface),
  saves them, reapplies them, and waits (30 s at most) until the interface holds them, a DHCP
  lease included; on any failure every interface is put back. DNS servers go to the
  connection; the resolver file is NetworkManager's and netsh leaves it alone. NetworkManager's
  own polkit rules decide who may change its connections: netsh needs no privilege for it. The
  dump reads the settings NetworkManager applied; what a script cannot say is a comment.
  A switch through NetworkManager is saved and lasts across reboots.

Kernel: other interfaces are changed over netlink, which needs CAP_NET_ADMIN. Without it, exec
  runs itself again through pkexec with the script on standard input (polkit may ask for a
  password), and then applies the whole script there. One script may
  mix both kinds of interface, all or nothing. A switch on the kernel path lasts until the
  next reboot (or until a DHCP client running there takes the interface back).

DHCP: through NetworkManager, "source=dhcp" makes the connection use DHCP (and DHCP's DNS
  servers, unless static ones are listed). On the kernel path netsh runs no DHCP client:
  "source=dhcp" means the interface's IPv4 addresses belong to the DHCP client that runs
  there: netsh keeps the addresses it holds (those with a lifetime), removes the static ones
  the script does not list, and refuses the whole script, changing nothing, when the
  interface holds no DHCP lease at that moment, so that no interface is left without an
  address without notice. If removing a static address would take the lease with it (a lease
  that is a secondary address of the static one's subnet), the interfaces are put back and
  the script fails. "set dns source=dhcp" leaves the servers to that client. A dump lists such
  an interface as source=dhcp, without its DHCP gateway and servers. exec warns when it sets
  static an interface that a DHCP client holds: the client would take it back.

DNS (kernel path): servers go to the resolver file, $NETSH_RESOLV_CONF or /etc/resolv.conf.
  Only its nameserver lines are rewritten, every other line is kept, and the file is replaced
  atomically (a temporary file beside it, renamed over it). The resolver file is machine-wide:
  the dump lists its servers under the first interface (that NetworkManager does not manage),
  and exec writes the servers of all interfaces, in script order. When the resolver file is a
  link to the stub of systemd-resolved (127.0.0.53), the link is never written: the servers of
  each interface go to "resolvectl dns IF ...", and source=dhcp runs "resolvectl revert IF".
)";

namespace {

// Holds the termination signals while the interfaces change, so that an interrupted exec can put
// the snapshot back before the signal takes its course (on destruction, with the old mask).
class TerminationHeld {
 public:
  TerminationHeld() {
    sigemptyset(&held_);
    for (int signal : kSignals) sigaddset(&held_, signal);
    sigprocmask(SIG_BLOCK, &held_, &previous_);
  }
  ~TerminationHeld() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
  TerminationHeld(const TerminationHeld&) = delete;
  TerminationHeld& operator=(const TerminationHeld&) = delete;

  // True once one of the held signals has arrived.
  bool requested() const {
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (int signal : kSignals) {
      if (sigismember(&pending, signal) == 1) return true;
    }
    return false;
  }

 private:
  static constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};
  sigset_t held_;
  sigset_t previous_;
};

using DnsServers = std::map<std::string, std::vector<std::string>>;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The servers that a dump can list: addresses only, each once. A line that is no address is
// useless to the resolver, and a repeated server would be refused when the dump is applied.
std::vector<std::string> dumpableServers(const std::vector<std::string>& servers) {
  std::vector<std::string> result;
  for (const auto& server : servers) {
    if (isValidDnsServer(server) &&
        std::find(result.begin(), result.end(), server) == result.end()) {
      result.push_back(server);
    }
  }
  return result;
}

// Where the resolver's servers live: the file, or the resolver service behind its stub.
struct DnsSource {
  std::string path = resolverPath();
  bool stub = isStubLink(path);
};

class Session {
 public:
  Session(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  // Prints the dump of every interface; 1 when the state or the resolver file cannot be read.
  int dump() {
    Kernel kernel;
    auto config = configFromState(kernel.read());
    const auto split = nm::splitFor(config, err_);
    const bool leased = leaveToDhcpClients(
        config, kernel.state(), [&](const std::string& name) { return split.managed(name); });
    const DnsSource dns;
    if (split.ownsResolver()) {
      // NetworkManager's interfaces carry their own servers; the file is its output.
    } else if (dns.stub) {
      std::string error;
      if (auto servers = ResolverService::linkServers(&error)) {
        for (auto& interface : config.interfaces) {
          if (split.managed(interface.name) || interface.dns) continue;
          const auto it = servers->find(interface.name);
          interface.dns = DnsConfig{
              false,
              it == servers->end() ? std::vector<std::string>{} : dumpableServers(it->second),
              {}};
        }
      } else {
        err_ << "netsh: warning: DNS servers left out: " << error << "\n";
      }
    } else {
      std::string error;
      const auto text = readFile(dns.path, &error, true);
      if (!text) {
        err_ << "netsh: " << error << "\n";
        return 1;
      }
      // The resolver file is machine-wide: its servers go with the first interface (of those
      // that NetworkManager does not manage).
      // A DHCP client's servers are not pinned.
      auto* first = leased ? nullptr : nm::firstKernelInterface(config, split);
      if (first) {
        first->dns = DnsConfig{false, dumpableServers(nameservers(*text)), {}};
      }
    }
    if (!split.readManaged(config, err_)) return 1;
    out_ << formatDump(config);
    out_.flush();
    if (!out_) {
      err_ << "netsh: cannot write the dump to standard output\n";
      return 1;
    }
    return 0;
  }

  // Checks the whole script, then applies it; the exit status.
  int exec(const std::string& file) {
    std::string error;
    const auto text = file == "-" ? nm::readStandardInput(&error) : readFile(file, &error);
    if (!text) {
      err_ << "netsh: " << error << "\n";
      return 1;
    }
    execFile_ = file;
    auto parsed = parseScript(*text, file == "-" ? "standard input" : file);
    auto built = buildConfig(parsed.commands, [](const std::string&) { return InterfaceConfig{}; });
    Kernel kernel;
    kernel.read();
    return checkAndApply(kernel, parsed, built);
  }

  // Runs one command given on the command line, starting from the current state.
  int single(const std::vector<std::string>& words) {
    auto parsed = parseWords(words, "netsh");
    Kernel kernel;
    const auto& state = kernel.read();
    const bool speaksDns =
        std::any_of(parsed.commands.begin(), parsed.commands.end(), [](const Command& c) {
          return c.kind == Command::Kind::SetDns || c.kind == Command::Kind::AddDns ||
                 c.kind == Command::Kind::DeleteDns;
        });
    std::optional<DnsServers> current;
    if (speaksDns) {
      current = currentDns(state);
      if (!current) return 1;
    }
    const auto split = nm::splitFor(parsed.commands, err_);
    auto built = buildConfig(parsed.commands, [&](const std::string& name) {
      const auto* link = state.link(name);
      if (!link) return InterfaceConfig{};
      if (auto managed = nm::startFromManaged(split, name)) return *managed;
      auto interface = interfaceFromState(state, *link);
      if (current) interface.dns = DnsConfig{false, (*current)[name], {}};
      return interface;
    });
    return checkAndApply(kernel, parsed, built);
  }

 private:
  // The servers of every interface now: per link from the resolver service, or the file's
  // servers for whichever interface asks (the file is machine-wide).
  std::optional<DnsServers> currentDns(const KernelState& state) {
    const DnsSource dns;
    std::string error;
    if (dns.stub) {
      auto servers = ResolverService::linkServers(&error);
      if (!servers) err_ << "netsh: cannot read the DNS servers: " << error << "\n";
      return servers;
    }
    const auto text = readFile(dns.path, &error, true);
    if (!text) {
      err_ << "netsh: " << error << "\n";
      return std::nullopt;
    }
    DnsServers result;
    for (const auto& link : state.links) result[link.name] = nameservers(*text);
    return result;
  }

  static std::string where(const SourceRef& at) {
    return at.file.empty() ? "netsh" : at.toString();
  }

  // Checks what only the machine can tell, reports every problem, and applies when none.
  int checkAndApply(Kernel& kernel, const ParsedScript& parsed, BuiltConfig& built) {
    auto errors = parsed.errors;
    errors.insert(errors.end(), built.errors.begin(), built.errors.end());
    const auto& state = kernel.state();
    for (const auto& command : parsed.commands) {
      const auto* link = state.link(command.name);
      if (!link) {
        errors.push_back({command.at, "unknown interface " + quote(command.name)});
      } else if (link->loopback) {
        errors.push_back({command.at, quote(command.name) +
                                          " is the loopback interface, which netsh leaves alone"});
      }
    }
    const DnsSource dns;
    const auto split = nm::splitFor(built.config, errors);
    nm::checkManaged(built.config, split, dns.path, errors);
    for (const auto& interface : built.config.interfaces) {
      if (split.managed(interface.name)) continue;
      const auto* link = state.link(interface.name);
      if (link && interface.dhcp4 &&
          std::none_of(state.addresses.begin(), state.addresses.end(), [&](const KernelAddress& a) {
            return a.ifindex == link->index && a.local.family() == Family::V4 && a.scope == 0 &&
                   !a.permanent;
          })) {
        errors.push_back({interface.dhcpAt, nm::noLeaseReason(interface.name, split)});
      }
      if (interface.dns && dns.stub && ResolverService::program().empty()) {
        errors.push_back({interface.dns->at, dns.path +
                                                 " links to the resolver service's stub, but "
                                                 "resolvectl is not installed"});
      }
    }
    if (!errors.empty()) {
      std::stable_sort(errors.begin(), errors.end(), [](const Diagnostic& a, const Diagnostic& b) {
        return a.at.line < b.at.line;
      });
      for (const auto& error : errors) {
        err_ << (error.at.file == "netsh" ? "netsh: " + error.reason : error.toString()) << "\n";
      }
      return 1;
    }
    const auto managed = split.takeManaged(built.config);
    if (built.config.interfaces.empty()) {
      const TerminationHeld termination;
      return nm::applyManagedOnly(split, managed, err_,
                                  [&termination] { return termination.requested(); });
    }
    if (!hasNetAdmin()) {
      // The kernel's part needs root: exec asks polkit, through pkexec, to run the whole script.
      if (!execFile_.empty() && execFile_ != "-") return execPrivileged(execFile_, err_);
      err_ << "netsh: changing " << nm::namesOf(built.config)
           << " needs the CAP_NET_ADMIN capability (run as root, or through netsh exec); "
              "nothing was changed\n";
      return 1;
    }
    nm::warnDhcpClients(built.config, state, err_);
    return apply(kernel, built.config, dns, split, managed);
  }

  int apply(Kernel& kernel, const NetConfig& config, const DnsSource& dns, const nm::Split& split,
            const std::vector<InterfaceConfig>& managed) {
    const TerminationHeld termination;
    const auto stopIfInterrupted = [&termination] {
      if (termination.requested()) throw KernelError("interrupted by a signal", 0);
    };
    std::vector<int> ifindexes;
    for (const auto& interface : config.interfaces) {
      ifindexes.push_back(kernel.state().link(interface.name)->index);
    }
    const auto snapshot = kernel.snapshot(ifindexes);
    // The DHCP leases of source=dhcp interfaces: netsh does not touch them, but deleting a static
    // primary address takes the secondaries of its subnet with it unless the kernel promotes them.
    std::vector<std::pair<const InterfaceConfig*, KernelAddress>> leases;
    for (const auto& interface : config.interfaces) {
      if (!interface.dhcp4) continue;
      const int index = kernel.state().link(interface.name)->index;
      for (const auto& address : kernel.state().addresses) {
        if (address.ifindex == index && address.local.family() == Family::V4 &&
            address.scope == 0 && !address.permanent) {
          leases.emplace_back(&interface, address);
        }
      }
    }
    SourceRef at;
    try {
      const auto addressChanges = planAddresses(config, kernel.state());
      for (const auto& change : addressChanges) {
        at = change.at;
        stopIfInterrupted();
        kernel.apply(change);
      }
      at = {};
      // Deleting an address takes routes with it; plan the routes on what is left.
      if (!addressChanges.empty()) kernel.read(Kernel::kRoutes);
      const auto routeChanges = planRoutes(config, kernel.state());
      for (const auto& change : routeChanges) {
        at = change.at;
        stopIfInterrupted();
        kernel.apply(change);
      }
      at = {};
      // The kernel may take back what it granted (a route through an address that went):
      // what it holds now must be what the script says.
      std::vector<Change> left;
      if (!addressChanges.empty() || !routeChanges.empty()) {
        const auto& after = kernel.read(Kernel::kAddresses | Kernel::kRoutes);
        left = planAddresses(config, after);
        const auto routes = planRoutes(config, after);
        left.insert(left.end(), routes.begin(), routes.end());
      }
      if (!left.empty()) {
        at = left.front().at;
        throw KernelError("the kernel did not keep the change: " + left.front().describe(), 0);
      }
      for (const auto& [interface, lease] : leases) {
        const auto& now = kernel.state().addresses;
        if (std::none_of(now.begin(), now.end(), [&](const KernelAddress& a) {
              return a.ifindex == lease.ifindex && a.local == lease.local;
            })) {
          at = interface->dhcpAt;
          throw KernelError(quote(interface->name) + " lost its DHCP lease " +
                                lease.local.toString() +
                                " with the static primary address of its subnet",
                            0);
        }
      }
      stopIfInterrupted();
      // The resolver file as it was, for NetworkManager's refusal below to put back too.
      std::string unused;
      const auto resolverBefore =
          managed.empty() || dns.stub ? std::nullopt : readFile(dns.path, &unused, true);
      const auto failure = applyDns(config, dns);
      if (!failure.empty()) throw KernelError(failure, 0);
      // NetworkManager's part last: should it fail, it has put its interfaces back itself and
      // the kernel's are put back below.
      stopIfInterrupted();
      const auto refused =
          split.apply(managed, err_, [&termination] { return termination.requested(); });
      if (!refused.empty()) {
        if (resolverBefore && readFile(dns.path, &unused, true) != resolverBefore) {
          const auto error = replaceFile(dns.path, *resolverBefore);
          if (!error.empty())
            err_ << "netsh: cannot put " << dns.path << " back: " << error << "\n";
        }
        throw KernelError(refused, 0);
      }
    } catch (const KernelError& error) {
      err_ << where(at) << ": " << error.what() << "\n";
      const auto failures = kernel.restore(*snapshot);
      if (failures.empty()) {
        err_ << "netsh: nothing was changed: the interfaces were put back as they were\n";
      } else {
        err_ << "netsh: the interfaces could not all be put back as they were:\n";
        for (const auto& failure : failures) err_ << "netsh: " << failure << "\n";
      }
      return 1;
    }
    return 0;
  }

  // Writes the DNS servers that the configuration names; an error text, empty on success
  // (on failure the servers are as they were).
  std::string applyDns(const NetConfig& config, const DnsSource& dns) {
    if (dns.stub) return applyDnsService(config);
    std::vector<std::string> servers;
    bool anyStatic = false;
    for (const auto& interface : config.interfaces) {
      if (!interface.dns || interface.dns->dhcp) continue;
      anyStatic = true;
      for (const auto& server : interface.dns->servers) {
        if (std::find(servers.begin(), servers.end(), server) == servers.end()) {
          servers.push_back(server);
        }
      }
    }
    if (!anyStatic) return {};
    std::string error;
    const auto old = readFile(dns.path, &error, true);
    if (!old) return error;
    const auto text = rewriteNameservers(*old, servers);
    if (text == *old) return {};
    return replaceFile(dns.path, text);
  }

  std::string applyDnsService(const NetConfig& config) {
    std::string error;
    const auto before = ResolverService::linkServers(&error);
    if (!before) return "cannot read the DNS servers: " + error;
    std::vector<std::string> done;
    for (const auto& interface : config.interfaces) {
      if (!interface.dns) continue;
      error = interface.dns->dhcp
                  ? ResolverService::revert(interface.name)
                  : ResolverService::setServers(interface.name, interface.dns->servers);
      if (!error.empty()) {
        for (const auto& name : done) {
          const auto it = before->find(name);
          ResolverService::setServers(
              name, it == before->end() ? std::vector<std::string>{} : it->second);
        }
        return "cannot set the DNS servers of " + quote(interface.name) + ": " + error;
      }
      done.push_back(interface.name);
    }
    return {};
  }

  std::ostream& out_;
  std::ostream& err_;
  std::string execFile_;  // the script of exec ("-": standard input); empty for single commands
};

}  // namespace

int runShell(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return 1;
  }
  const auto first = lower(args[0]);
  if (first == "-h" || first == "--help" || first == "help" || first == "/?" || first == "?") {
    out << kUsage;
    return 0;
  }
  Session session(out, err);
  try {
    if (first == "exec") {
      if (args.size() != 2) {
        err << "netsh: exec needs exactly one script file\n";
        return 1;
      }
      return session.exec(args[1]);
    }
    if (first == "dump") return session.dump();
    if (first == "interface") {
      std::size_t next = 1;
      if (next < args.size()) {
        const auto context = lower(args[next]);
        if (context == "ip" || context == "ipv4" || context == "ipv6") ++next;
      }
      if (next + 1 == args.size() && lower(args[next]) == "dump") return session.dump();
      return session.single(args);
    }
  } catch (const KernelError& error) {
    err << "netsh: " << error.what() << "\n";
    return 1;
  }
  err << "netsh: unknown command \"" << args[0] << "\"; netsh -h lists the commands\n";
  return 1;
}

}  // namespace netsh
