// SPDX-License-Identifier: GPL-3.0-or-later
#include "Shell.h"

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <utility>

#include "Backend.h"
#include "Builder.h"
#include "Compare.h"
#include "Dns.h"
#include "Dump.h"
#include "Fingerprint.h"
#include "Kernel.h"
#include "Lease.h"
#include "Ownership.h"
#include "Parser.h"
#include "Privilege.h"
#include "Resolver.h"
#include "Transaction.h"
#include "Trial.h"
#include "Watchdog.h"
#include "nm/Exec.h"
#include "nm/ManagedBackend.h"
#include "nm/Split.h"
#include "platform/Files.h"

namespace netsh {

// The usage gives the longest trial and the largest script in words.
static_assert(kMaxTrialSeconds == 3600, "the usage below says \"1 to 3600\"");
static_assert(files::kReadLimit == 16u << 20, "the usage below says \"at most 16 MiB\"");
const char* const kUsage =
    R"(Usage: netsh interface ip dump            print a script that recreates the IP configuration
       netsh interface ip show fingerprint
                                          print what identifies the network of each interface
       netsh exec FILE                    check FILE whole, then apply it (all or nothing)
       netsh exec --strict FILE           the same, refusing interfaces that are not present
       netsh exec --try SECONDS FILE      apply FILE, keep it only if "yes" comes in time
       netsh exec --plan FILE             say what exec FILE would change, and whom it would ask
       netsh -f FILE                      the same as netsh exec FILE ("-" reads standard input)
       netsh exec -                       the same with the script on standard input
       netsh interface ip COMMAND ...     run one command of the "interface ip" context
       netsh interface ipv6 COMMAND ...   run one command of the "interface ipv6" context
       netsh -c "interface ip" COMMAND    the same, with the context given apart
       netsh -h                           show this help

Commands (values may be quoted: name="eth0"):
  interface ip:
    set address name=IF source=static addr=A mask=M [gateway=G|none [gwmetric=N]] [peer=P]
                [ADDRESS SETTINGS]
    set address name=IF source=static addr=none
    set address name=IF source=dhcp
    set address name=IF gateway=G|none [gwmetric=N]
    add address name=IF addr=A mask=M [peer=P] [ADDRESS SETTINGS] | gateway=G [gwmetric=N]
    delete address name=IF addr=A [mask=M] | gateway=G|all   (no mask: whatever its length)
    set subinterface interface=IF mtu=N       (the link's MTU, 68 to 65535)
    set dns name=IF source=static addr=S|none [register=PRIMARY] [search=D,...] [options=O,...]
    set dns name=IF source=dhcp [search=D,...] [options=O,...]
    add dns name=IF addr=S [index=N]          (S may be IPv4 or IPv6)
    delete dns name=IF addr=S|all
    add route prefix=P/LEN interface=IF [nexthop=G [weight=W]] [metric=N] [src=S]
              [onlink=yes] [ROUTE SETTINGS] [nexthop=G [weight=W] [interface=IF] [onlink=yes]]...
    add route prefix=P/LEN type=blackhole|unreachable|prohibit|throw [metric=N] [table=T]
    delete route prefix=P/LEN interface=IF [nexthop=G] [metric=N] [table=T] [tos=N]
    delete route prefix=P/LEN type=TYPE [metric=N] [table=T]
    add rule priority=N [not=yes] [from=P/LEN] [to=P/LEN] [iif=IF] [oif=IF]
             [fwmark=M[/MASK]] [tos=N] table=T|action=blackhole|unreachable|prohibit
    delete rule priority=N [from=P/LEN] [to=P/LEN] [iif=IF] [oif=IF]
  interface ipv6:
    set interface interface=IF routerdiscovery=enabled|disabled | ipv6=disabled
    add address interface=IF address=A[/LEN] [peer=P] [ADDRESS SETTINGS] (LEN defaults to 64)
    delete address interface=IF address=A[/LEN]
    add dns name=IF addr=S [index=N], set dns ..., delete dns ...   (IPv6 servers only)
    add route prefix=P/LEN interface=IF [nexthop=G] [metric=N] [src=S] [onlink=yes]
              [ROUTE SETTINGS] [pref=low|medium|high]     (metric 0 means 1024)
    add route, delete route, add rule, delete rule of other types, as in interface ip
  ADDRESS SETTINGS: noprefixroute=yes metric=N (its subnet route's) preferredlifetime=0
    (never chosen as a source); IPv4: label=L broadcast=B; IPv6: nodad=yes home=yes
  ROUTE SETTINGS: table=T tos=N mtu=N advmss=N initcwnd=N. Several nexthop= (IPv4) make one
    multipath route, each with its weight= (1 to 256); those after the first may name their
    own interface= and onlink=.
  interface=IF on a route of another type or a rule: NetworkManager keeps it in that
    interface's connection; without, it is the machine's.
  pushd CONTEXT, popd and lines naming a context change the context; # starts a comment.
  Metrics are the kernel's route metrics: gwmetric=0 is metric 0, not "automatic".

Scripts saved on the platform's own shell are accepted as they are:
  - values by position, in the order above: set address "LAN" static 192.168.1.20
    255.255.255.0 192.168.1.1 1, set address "LAN" dhcp, set dns "LAN" static 8.8.8.8 primary,
    add dns "LAN" 8.8.4.4 index=2, name="LAN" static ...; blanks around "=";
  - unique abbreviations of commands, contexts and keywords: int ip, set addr, add dns;
  - "interface ipv4" dumps (dnsservers, store=, validate=, publish=, type=unicast, infinite
    lifetimes); their "reset", "set global", "set interface" and other lines about something
    else are skipped with one warning per kind;
  - whole-machine dumps: lines of other contexts (interface, portproxy, isatap, tcp, routing,
    firewall...) are skipped with one warning per context;
  - dumps of the early IPv6 stack: "interface ipv6 isatap" and "6to4" contexts and "uninstall"
    are skipped with one warning each, and "interface ipv6 add dnsserver" lines read;
  - UTF-8 (with or without a byte order mark), UTF-16LE with its byte order mark, and code page
    936: a script that is not valid UTF-8 is read as code page 936;
  - interface names match without regard to case when only one interface matches.
  Everything else is refused as FILE:LINE: reason, the whole script changing nothing.

exec: an interface that the script resets ("set address ... source=static|dhcp", as every dump
  does for each interface it lists) gets exactly the addresses, gateways and routes that the
  script lists for it, in both families; an interface that the script only adds to or deletes
  from keeps everything the script does not name; interfaces it does not name are left alone.
  The machine's routes through no interface and its rules are replaced by the script's when it
  resets any interface (a whole configuration), and edited by its lines otherwise; other
  programs' rules and routes (a tunnel's table, fwmark rules) stay. The MTU,
  IPv6's router discovery and DNS change only where the script names them. Link-local
  addresses, addresses with a lifetime (autoconfiguration, DHCP) and routes made by the
  kernel, router advertisements or a DHCP client are neither listed nor touched.
  Routes of the same destination and metric through several interfaces or gateways stand side
  by side. An IPv4 route with several nexthops is one route, listed and made under the
  interface of its first nexthop.
  Every bad line is reported as FILE:LINE: reason, and then nothing is changed. exec plans
  first: an interface that already holds its configuration is not touched and needs no
  privilege, and a script that changes nothing says "nothing to change" (exit status 0). If the
  kernel refuses a change half-way, or a termination signal comes, the interfaces and the DNS
  servers are put back as they were. A single command on the command line starts from the
  interface's current configuration instead.
  FILE is read with the calling user's permissions (with file capabilities or set-user-ID, the
  real user), must be a regular file, and at most 16 MiB. Root running for another user
  (pkexec, or sudo with the installed netsh) takes the script on standard input only (exec -),
  with every capability but CAP_NET_ADMIN and CAP_CHOWN dropped first.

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
  password), and then applies the whole script there. One script may mix both kinds of
  interface, all or nothing. A switch on the kernel path lasts until the next reboot (or until
  a DHCP client running there takes the interface back). There, rules and routes through no
  interface (blackhole, unreachable, prohibit, throw; those written with interface= too) are
  the machine's: a script that resets an interface makes them exactly what it lists, any other
  script adds and deletes; the kernel's default rules, and rules naming an interface that other
  programs run, stay. routerdiscovery=disabled also removes what router advertisements gave
  the interface (addresses with a lifetime, routes of protocol ra), except where
  systemd-networkd runs router discovery itself: there the dump says what its .network file
  says, and what it got stays its own. A listed address whose subnet route was removed gets it
  back as the kernel makes it. The links' MTU and IPv6 settings, the rules and those routes are
  put back with everything else.

Trial (exec --try SECONDS, with or without --strict): once the script is applied, netsh says
  "applied; ..." on standard output and waits up to SECONDS (1 to 3600) for a line on standard
  input. "yes" keeps the switch ("kept"); any other line, the end of the input, the time running
  out or a termination signal puts back what the interfaces and DNS held before ("reverted:
  WHY; ..."), and the exit status is 1. Hang-ups are ignored, so that a terminal or ssh session
  that goes away ends in the way back. Where NetworkManager lets netsh make a checkpoint (as
  root, through pkexec), NetworkManager also puts its interfaces back by itself 10 s after the
  time, in case this process is gone by then. With FILE "-", standard input starts with the
  script's length in bytes on a line, then the script, then the answer.

Plan (exec --plan FILE, with or without --strict): checks FILE and plans as exec does, then
  prints the plan instead of applying it, changing nothing (a trial that a killed netsh left is
  not put back either) and never starting pkexec. One line per interface that it would apply
  (interface "eth0": kernel, unchanged; NetworkManager or kernel, changes or unchanged), one for
  the DNS servers of the kernel's part and one for the rules and routes through no interface
  (change or unchanged), and last "asks: WORD: why". WORD is nobody when nothing changes or
  everyone whose word the switch needs says yes without asking: this process has CAP_NET_ADMIN,
  or polkit allows the pkexec that the kernel's part needs (asked through pkcheck, without
  interaction), or NetworkManager allows changing and reapplying its connections where only its
  interfaces change. It is password (polkit) or password (NetworkManager) when that one would
  ask for a password, refused (polkit) or refused (NetworkManager), or unknown when the answer
  could not be had. With FILE "-" the answer is that for a script given as a file (exec - itself
  does not run through pkexec). Exit status 0 when the plan was made, 1 when exec would refuse
  FILE.

Interfaces that configurations hold: those the user configures. Left out of dumps (named in
  one comment) and never touched by exec: the loopback interface, ports of a bridge or bond,
  and, unless NetworkManager runs them with a connection of its own or systemd-networkd
  configures them from a .network file, bridges, tun/tap devices, WireGuard and other tunnels,
  VRFs (physical devices, veth ends outside a bridge, VLANs, bonds, macvlan/ipvlan and dummy
  interfaces are held). /etc/lanvane/interfaces overrides that, one
  "include PATTERN" or "exclude PATTERN" a line, the first match deciding.

Interfaces that are not present: a script saved while a tunnel, a bridge or an adapter existed
  applies to the interfaces present, and one warning lists those that are not (exit status 0).
  With --strict, each line naming one is an error. When none of the interfaces that the script
  names is present, nothing is changed and exec fails, listing the interfaces present.

DHCP: through NetworkManager, "source=dhcp" makes the connection use DHCP (and DHCP's DNS
  servers, unless static ones are listed). On the kernel path netsh runs no DHCP client:
  "source=dhcp" means the interface's IPv4 addresses and the routes of its DHCP client belong
  to that client: netsh keeps what it holds (addresses with a lifetime, or udhcpc's; routes of
  protocol dhcp, or boot through a leased subnet: the gateway and option 121's routes), removes
  the static ones the script does not list, and refuses the whole script, changing nothing,
  when the interface holds no DHCP lease at that moment, so that no interface is left without
  an address without notice. If removing a static address would take the lease with it (a lease
  that is a secondary address of the static one's subnet), the interfaces are put back and
  the script fails. "set dns source=dhcp" leaves the servers to that client. A dump lists such
  an interface as source=dhcp, without the client's routes and servers. exec warns when it sets
  static an interface that a DHCP client holds, saying what that client will do.

DNS (kernel path): servers go to the resolver file, $NETSH_RESOLV_CONF or /etc/resolv.conf.
  Only its nameserver lines are rewritten, every other line is kept, and the file is replaced
  atomically (a new file beside it, renamed over it; a file mounted on its own is rewritten in
  place, never emptied first), under a lock that concurrent execs share. The resolver file is
  machine-wide: the dump lists its servers, search domains and options under one interface that
  NetworkManager does not manage (a statically configured one, the one with the default route
  first), and exec writes the servers of all interfaces, in script order, and the search domains
  and options they give. When the
  resolver file is a link to the stub of systemd-resolved (127.0.0.53), the link is never
  written: the servers of each interface go to "resolvectl dns IF ...", and source=dhcp runs
  "resolvectl revert IF" (each given 10 seconds).
)";

namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

std::string quotedList(const std::vector<std::string>& names) {
  std::string result;
  for (const auto& name : names) result += (result.empty() ? "" : ", ") + quote(name);
  return result.empty() ? "none" : result;
}

void printSorted(std::vector<Diagnostic> diagnostics, std::ostream& err) {
  std::stable_sort(diagnostics.begin(), diagnostics.end(),
                   [](const Diagnostic& a, const Diagnostic& b) { return a.at.line < b.at.line; });
  for (const auto& diagnostic : diagnostics) {
    err << (diagnostic.at.file == "netsh" ? "netsh: " + diagnostic.reason : diagnostic.toString())
        << "\n";
  }
}

// The interface names of the commands, matched to the machine's: exactly, or without regard to
// case when that finds only one. What finds none is listed, in the order of first mention.
struct NameMatch {
  std::vector<std::string> absent;
  std::vector<Diagnostic> errors;
};

NameMatch matchNames(std::vector<Command>& commands, const KernelState& state) {
  NameMatch result;
  std::map<std::string, std::vector<std::string>> byLowerName;
  for (const auto& link : state.links) byLowerName[lower(link.name)].push_back(link.name);
  std::set<std::string> absent;
  for (auto& command : commands) {
    if (command.name.empty() || state.link(command.name)) continue;  // empty: the machine's
    const auto it = byLowerName.find(lower(command.name));
    if (it == byLowerName.end()) {
      if (absent.insert(command.name).second) result.absent.push_back(command.name);
    } else if (it->second.size() == 1) {
      command.name = it->second.front();
    } else {
      result.errors.push_back({command.at, "interface " + quote(command.name) + " matches " +
                                               quotedList(it->second) +
                                               "; write the name exactly"});
    }
  }
  return result;
}

class Session {
 public:
  Session(std::ostream& out, std::ostream& err)
      : out_(out), err_(err), kernelBackend_(makeKernelBackend(kernel_)) {}

  // Prints the dump of every interface; 1 when the state or the resolver file cannot be read.
  int dump() {
    kernel_.read();
    const auto& state = kernel_.lookForUdhcpc();
    std::vector<const KernelLink*> links;
    for (const auto& link : state.links) {
      if (!link.loopback) links.push_back(&link);
    }
    std::sort(links.begin(), links.end(),
              [](const auto* a, const auto* b) { return a->name < b->name; });
    NetConfig config;
    for (const auto* link : links) {
      InterfaceConfig interface;
      interface.name = link->name;
      config.interfaces.push_back(std::move(interface));
    }
    useNetworkManager(nm::splitFor(config, err_));
    config.interfaces.clear();
    const auto& rule = ownership();
    for (const auto* link : links) {
      if (const auto why = rule.leftOut(*link, state, split_.role(link->name))) {
        config.leftOut.push_back(quote(link->name) + " (" + *why + ")");
        continue;
      }
      config.interfaces.push_back(backendFor(link->name).read(*link));
    }
    leaveToDhcpClients(config, state,
                       [&](const std::string& name) { return split_.managed(name); });
    // The machine's routes through no interface and rules, but those that an interface's
    // configuration (NetworkManager's connection) holds and lists itself.
    const auto leave = leaveAlone(false);
    machineFromState(state, config, leave, &config.othersHold);
    config.ownersLine = leave.owners->dumpLine();
    for (const auto& interface : config.interfaces) {
      std::erase_if(config.routes, [&](const Route& route) {
        return std::any_of(interface.routes.begin(), interface.routes.end(),
                           [&](const Route& held) { return held.sameAs(route); });
      });
      std::erase_if(config.rules, [&](const Rule& machineRule) {
        return std::any_of(interface.rules.begin(), interface.rules.end(),
                           [&](const Rule& held) { return held.sameAs(machineRule); });
      });
    }
    const auto dns = DnsSource::current();
    std::string error;
    const auto servers = readDnsServers(dns, state, &error);
    if (split_.ownsResolver()) {
      // NetworkManager's interfaces carry their own servers; the file is its output.
    } else if (dns.stub) {
      if (!servers) err_ << "netsh: warning: DNS servers left out: " << error << "\n";
      for (auto& interface : config.interfaces) {
        if (!servers) break;
        if (split_.managed(interface.name)) continue;
        const auto it = servers->find(interface.name);
        // A leased interface's servers are DHCP's unless they were set by hand: those it
        // lists, as any interface's.
        if (interface.dns && (!interface.dns->dhcp || it == servers->end() ||
                              serversFromManager(interface.name, it->second))) {
          continue;
        }
        interface.dns = DnsConfig{
            false,
            it == servers->end() ? std::vector<std::string>{} : dumpableServers(it->second),
            {}};
      }
    } else {
      if (!servers) {
        err_ << "netsh: " << error << "\n";
        return 1;
      }
      // The resolver file is machine-wide: its servers go with an interface that the kernel
      // runs and no DHCP client holds (see resolverInterface); where every one holds a lease,
      // the file's servers are a client's.
      if (auto* holder = nm::resolverInterface(config, split_)) {
        holder->dns = DnsConfig{false, dumpableServers(servers->at(holder->name)), {}};
        // The file's search domains and options go with them.
        if (const auto text = readFile(dns.path, &error, true)) {
          holder->dns->search = searchDomains(*text);
          holder->dns->options = resolverOptions(*text);
        }
      }
      config.dnsNote = kMachineWideDnsNote;
    }
    out_ << formatDump(config);
    out_.flush();
    if (!out_) {
      err_ << "netsh: cannot write the dump to standard output\n";
      return 1;
    }
    return 0;
  }

  // Prints the fingerprint of the networks the interfaces are on (see Fingerprint.h).
  int fingerprint() {
    out_ << formatFingerprint(readFingerprint(kernel_, kGatewayResolveLimit));
    out_.flush();
    if (!out_) {
      err_ << "netsh: cannot write the fingerprint to standard output\n";
      return 1;
    }
    return 0;
  }

  // Checks the whole script, then applies it; the exit status.
  // With `trial`, the switch is kept only when confirmed in time (see awaitAnswer). With
  // `planOnly`, the same checks and plan, which is printed (see showPlan) instead of applied.
  int exec(const std::string& file, const std::vector<std::string>& context, bool strict,
           std::optional<int> trial = std::nullopt, bool planOnly = false) {
    execFile_ = file;
    trial_ = trial;
    if (const auto how = runsForAnotherUser(); how && file != "-") {
      err_ << "netsh: run as root for another user (through " << *how
           << "), netsh reads its script from standard input only (netsh exec - <" << file
           << "); nothing was changed\n";
      return 1;
    }
    if (trial_) prepareForTrial();
    // Whoever reads our messages may be gone before we are (the window, or the relay in front of
    // pkexec): a message that cannot be written must never end a switch half-way.
    std::signal(SIGPIPE, SIG_IGN);
    std::string bytes;
    try {
      // Root for another user waits for standard input a bounded time, framed or not.
      bytes = file != "-"            ? readScriptAsCaller(file)
              : trial_               ? readFramedScript(STDIN_FILENO)
              : runsForAnotherUser() ? readScriptWithin(STDIN_FILENO)
                                     : readScriptAsCaller(file);
    } catch (const files::Error& error) {
      err_ << "netsh: cannot read " << (file == "-" ? "standard input" : file) << ": "
           << error.what() << "\n";
      return 1;
    }
    std::string error;
    const auto text = decodeScript(bytes, &error);
    if (!text) {
      err_ << "netsh: " << file << " " << error << "\n";
      return 1;
    }
    auto parsed = parseScript(*text, file, context);
    // Putting back a trial that a killed netsh left is a change: a plan makes none.
    if (!planOnly) nm::settleLeftTrials(err_);
    const auto& state = kernel_.read();
    auto names = matchNames(parsed.commands, state);
    auto errors = parsed.errors;
    errors.insert(errors.end(), names.errors.begin(), names.errors.end());
    // Which way each present interface goes decides where its current configuration is read
    // (an interface that the script only adds to or deletes from starts from it).
    NetConfig named;
    for (const auto& command : parsed.commands) {
      if (!command.name.empty() && state.link(command.name) && !named.find(command.name)) {
        named.interfaces.emplace_back().name = command.name;
      }
    }
    const auto dns = DnsSource::current();
    useNetworkManager(nm::splitFor(named, errors));
    auto built = buildConfig(parsed.commands,
                             startFromMachine(parsed.commands, dns, Meaning::Script, errors));
    // A dump taken where the resolver file held the servers lists them under one interface;
    // where NetworkManager writes the file, they go to one of its interfaces instead.
    if (hasMachineWideDnsNote(*text)) {
      if (const auto to = nm::moveMachineWideDns(built.config, split_)) {
        err_ << "netsh: the machine-wide DNS servers of " << file << " go to " << quote(*to)
             << ", since NetworkManager writes the resolver file\n";
      }
    }
    leaveToOtherPrograms(built.config, file);
    keepMachineWideInAConnection(built.config, file);
    asNetworkManagerSetsThem(built.config);
    errors.insert(errors.end(), built.errors.begin(), built.errors.end());
    if (strict) {
      for (const auto& command : parsed.commands) {
        if (!command.name.empty() && !state.link(command.name)) {
          errors.push_back({command.at, "unknown interface " + quote(command.name)});
        }
      }
    }
    NetConfig present;
    present.routes = built.config.routes;
    present.rules = built.config.rules;
    present.reset = built.config.reset;
    for (const auto& interface : built.config.interfaces) {
      if (state.link(interface.name)) present.interfaces.push_back(interface);
    }
    // udhcpc's addresses are leases like any other, but only /proc tells them apart.
    if (std::any_of(present.interfaces.begin(), present.interfaces.end(),
                    [](const InterfaceConfig& interface) { return interface.dhcp4; })) {
      kernel_.lookForUdhcpc();
    }
    printSorted(parsed.warnings, err_);
    // Interfaces that other programs run are never touched, whatever an older dump says; nor
    // are their DNS servers.
    std::vector<std::string> othersNames;
    std::vector<std::string> others;
    std::erase_if(present.interfaces, [&](const InterfaceConfig& interface) {
      const auto& link = *state.link(interface.name);
      if (link.loopback) return false;  // refused below, as ever
      const auto why = ownership().leftOut(link, state, split_.role(interface.name));
      if (why) {
        othersNames.push_back(interface.name);
        others.push_back(quote(interface.name) + " (" + *why + ")");
      }
      return why.has_value();
    });
    std::erase_if(built.config.interfaces, [&](const InterfaceConfig& interface) {
      return std::find(othersNames.begin(), othersNames.end(), interface.name) != othersNames.end();
    });
    if (!strict && (!names.absent.empty() || !others.empty()) && present.interfaces.empty() &&
        errors.empty()) {
      std::vector<std::string> here;
      for (const auto& link : state.links) {
        if (!link.loopback) here.push_back(link.name);
      }
      std::sort(here.begin(), here.end());
      err_ << "netsh: none of the interfaces that " << file << " names is present";
      if (!names.absent.empty()) err_ << ": " << quotedList(names.absent);
      if (!others.empty()) {
        err_ << (names.absent.empty() ? ": " : "; ") << "other programs run";
        for (std::size_t i = 0; i < others.size(); ++i) err_ << (i ? ", " : " ") << others[i];
      }
      err_ << "; present are: " << quotedList(here) << "; nothing was changed\n";
      return 1;
    }
    nm::checkManaged(present, split_, dns.path, errors);
    checkMachine(present, state, dns, errors);
    if (!errors.empty()) {
      printSorted(errors, err_);
      return 1;
    }
    if (!names.absent.empty()) {
      err_ << "netsh: warning: " << file
           << " names interfaces that are not present, left out: " << quotedList(names.absent)
           << "\n";
    }
    if (!others.empty()) {
      err_ << "netsh: warning: " << file << " names interfaces that other programs run, left out:";
      for (std::size_t i = 0; i < others.size(); ++i) err_ << (i ? ", " : " ") << others[i];
      err_ << " (" << ownership().file() << " can change that)\n";
    }
    warnOfDaemonsRouterDiscovery(present, state);
    if (dns.stub && std::any_of(present.interfaces.begin(), present.interfaces.end(),
                                [&](const InterfaceConfig& interface) {
                                  return !split_.managed(interface.name) && interface.dns &&
                                         (!interface.dns->search.empty() ||
                                          !interface.dns->options.empty());
                                })) {
      err_ << "netsh: warning: the search domains and options of " << file
           << " are left to the resolver service, which " << dns.path << " links to\n";
    }
    // The resolver file is machine-wide: an absent interface's servers still go there.
    // NetworkManager's interfaces take their servers into their connections.
    DnsChange dnsChange(dns, nm::withoutManaged(dns.stub ? present : built.config, split_));
    if (planOnly) return showPlan(present, std::move(dnsChange));
    return apply(present, std::move(dnsChange));
  }

  // Runs one command given on the command line, starting from the current state.
  int single(const std::vector<std::string>& words) {
    auto parsed = parseWords(words, "netsh");
    nm::settleLeftTrials(err_);
    const auto& state = kernel_.read();
    printSorted(parsed.warnings, err_);
    if (parsed.commands.empty() && parsed.errors.empty()) {
      err_ << "netsh: the command sets nothing that netsh handles; nothing was changed\n";
      return 1;
    }
    auto names = matchNames(parsed.commands, state);
    auto errors = parsed.errors;
    errors.insert(errors.end(), names.errors.begin(), names.errors.end());
    for (const auto& name : names.absent)
      errors.push_back({{"netsh", 0}, "unknown interface " + quote(name)});
    const auto dns = DnsSource::current();
    useNetworkManager(nm::splitFor(parsed.commands, err_));
    auto built = buildConfig(parsed.commands,
                             startFromMachine(parsed.commands, dns, Meaning::Command, errors),
                             Meaning::Command);
    leaveToOtherPrograms(built.config, "the command");
    keepMachineWideInAConnection(built.config, "the command");
    errors.insert(errors.end(), built.errors.begin(), built.errors.end());
    if (errors.empty()) checkMachine(built.config, state, dns, errors);
    if (!errors.empty()) {
      printSorted(errors, err_);
      return 1;
    }
    return apply(built.config, DnsChange(dns, nm::withoutManaged(built.config, split_)));
  }

 private:
  // Takes out of `config` the rules and routes through no interface that other programs own as
  // the machine is now (an older dump's tunnel rules), wherever the script keeps them, with one
  // warning; those that NetworkManager's connections hold already stay theirs.
  void leaveToOtherPrograms(NetConfig& config, const std::string& what) {
    const auto leave = leaveAlone();
    std::vector<std::string> taken;
    const auto note = [&](const std::string& entry) {
      if (std::find(taken.begin(), taken.end(), entry) == taken.end()) taken.push_back(entry);
    };
    const auto takeRules = [&](std::vector<Rule>& rules) {
      std::erase_if(rules, [&](const Rule& rule) {
        if (!leave.othersOwn(rule) || (leave.rule && leave.rule(rule))) return false;
        if (!rule.at.file.empty()) {
          note("rule " + std::to_string(rule.priority) + " (" + *leave.owners->rule(rule) + ")");
        }
        return true;
      });
    };
    const auto takeRoutes = [&](std::vector<Route>& routes) {
      std::erase_if(routes, [&](const Route& route) {
        if (route.type == RouteType::Unicast || !leave.othersOwn(route) ||
            (leave.route && leave.route(route))) {
          return false;
        }
        if (!route.at.file.empty()) {
          note(std::string(routeTypeName(route.type)) + " " + route.destination.toString() +
               (route.table != kMainTable ? " table " + std::to_string(route.table) : "") + " (" +
               *leave.owners->route(route) + ")");
        }
        return true;
      });
    };
    takeRules(config.rules);
    takeRoutes(config.routes);
    for (auto& interface : config.interfaces) {
      takeRules(interface.rules);
      takeRoutes(interface.routes);
    }
    if (taken.empty()) return;
    err_ << "netsh: warning: " << what
         << " lists rules and routes that other programs own, left alone:";
    for (std::size_t i = 0; i < taken.size(); ++i) err_ << (i ? ", " : " ") << taken[i];
    err_ << " (" << ownership().file() << " can change that)\n";
  }

  // Where NetworkManager manages interfaces of the script, the rules and routes through no
  // interface that the script writes go into one of their connections, which keeps them across
  // reboots (see nm::moveMachineWideToManaged).
  void keepMachineWideInAConnection(NetConfig& config, const std::string& what) {
    if (const auto to = nm::moveMachineWideToManaged(config, split_)) {
      err_ << "netsh: the rules and routes through no interface of " << what
           << " go to the connection of " << quote(*to) << ", which NetworkManager keeps\n";
    }
  }

  // NetworkManager sets every address with noprefixroute and makes the subnet route itself: a
  // dump taken on the kernel path while it was stopped says so of its addresses, which are the
  // same addresses under it.
  void asNetworkManagerSetsThem(NetConfig& config) const {
    for (auto& interface : config.interfaces) {
      if (!split_.managed(interface.name)) continue;
      for (auto& address : interface.addresses) address.noPrefixRoute = false;
    }
  }

  // Router discovery that systemd-networkd runs itself is its own: a script that says otherwise
  // is told so, and the kernel's setting is left as networkd keeps it (see planLinks).
  void warnOfDaemonsRouterDiscovery(const NetConfig& config, const KernelState& state) {
    for (const auto& interface : config.interfaces) {
      const auto* link = state.link(interface.name);
      if (!link || !link->userSpaceRa || !interface.ipv6 || split_.managed(interface.name) ||
          link->disableIpv6 > 0 || *interface.ipv6 == InterfaceConfig::Ipv6::Disabled ||
          interface.ipv6 == link->ipv6()) {
        continue;
      }
      err_ << "netsh: warning: routerdiscovery="
           << (*interface.ipv6 == InterfaceConfig::Ipv6::RouterDiscovery ? "enabled" : "disabled")
           << " on " << quote(interface.name)
           << " is left to systemd-networkd, which runs router discovery there itself as "
           << link->networkdFile << " says (IPv6AcceptRA=); what it got stays\n";
    }
  }

  // Where the commands start: each present interface from what it holds now (its DNS servers
  // too, when the commands speak of DNS), the machine's routes through no interface and rules
  // from the kernel. Reading the DNS servers can fail: that is an error of the whole script.
  Start startFromMachine(const std::vector<Command>& commands, const DnsSource& dns,
                         Meaning meaning, std::vector<Diagnostic>& errors) {
    const auto& state = kernel_.state();
    // The servers are read only where a line edits the list of an interface that starts from
    // the machine.
    const auto reset =
        meaning == Meaning::Script ? resetInterfaces(commands) : std::set<std::string>{};
    const bool speaksDns = std::any_of(commands.begin(), commands.end(), [&](const Command& c) {
      return !reset.count(c.name) &&
             (c.kind == Command::Kind::AddDns || c.kind == Command::Kind::DeleteDns ||
              (c.kind == Command::Kind::SetDns && c.family == Family::V6));
    });
    auto current = std::make_shared<std::optional<DnsServers>>();
    if (speaksDns) {
      std::string error;
      *current = readDnsServers(dns, state, &error);
      if (!*current) errors.push_back({{"netsh", 0}, "cannot read the DNS servers: " + error});
    }
    Start start;
    start.interface = [this, current](const std::string& name) {
      const auto* link = kernel_.state().link(name);
      if (!link) return InterfaceConfig{};
      auto interface = backendFor(name).read(*link);
      if (*current && !split_.managed(name)) {
        interface.dns = DnsConfig{false, (**current)[name], {}};
      }
      return interface;
    };
    start.machine = [this](NetConfig& config) {
      machineFromState(kernel_.state(), config, leaveAlone());
    };
    return start;
  }

  // What only the machine can tell about the present interfaces of a configuration.
  void checkMachine(const NetConfig& config, const KernelState& state, const DnsSource& dns,
                    std::vector<Diagnostic>& errors) const {
    for (const auto& interface : config.interfaces) {
      const auto* link = state.link(interface.name);
      if (!link) continue;
      if (link->loopback) {
        errors.push_back(
            {interface.at,
             quote(interface.name) + " is the loopback interface, which netsh leaves alone"});
        continue;
      }
      if (split_.managed(interface.name)) continue;  // NetworkManager runs its DHCP and DNS
      if (interface.dhcp4 && !holdsLease(state, link->index)) {
        auto reason = nm::noLeaseReason(interface.name, split_);
        // After a static switch, networkd gives its lease back when asked.
        if (!link->networkdFile.empty()) {
          reason += " (systemd-networkd configures it from " + link->networkdFile +
                    ": \"networkctl reconfigure " + interface.name +
                    "\" gives it its DHCP lease back, if that file says DHCP=)";
        }
        errors.push_back({interface.dhcpAt, reason});
      }
      if (interface.dns && dns.stub && ResolverService::program().empty()) {
        errors.push_back({interface.dns->at, dns.path +
                                                 " links to the resolver service's stub, but "
                                                 "resolvectl is not installed"});
      }
    }
  }

  // Takes NetworkManager's interfaces through it from now on.
  void useNetworkManager(nm::Split split) {
    managedBackend_.reset();
    split_ = std::move(split);
    if (split_.anyManaged()) managedBackend_ = nm::makeManagedBackend(split_);
  }

  // The backend that holds the named interface's state: NetworkManager's where it runs and
  // manages the interface, else the kernel's.
  Backend& backendFor(const std::string& name) {
    return managedBackend_ && split_.managed(name) ? *managedBackend_ : *kernelBackend_;
  }

  // Whether applying the interface's configuration would change anything: what it holds, read
  // as a dump reads it, against what the script says, by the one comparison that lanvanectl
  // diff, status and the marking make over a dump (changeOf). Its DNS servers count here only
  // where NetworkManager keeps them (the kernel path's go to the resolver, see DnsChange).
  // Beyond what any configuration says, the kernel path also makes again a listed address's
  // subnet route that was taken away by hand.
  bool changes(const InterfaceConfig& wanted) {
    const auto& state = kernel_.state();
    const bool managed = split_.managed(wanted.name);
    const auto held = backendFor(wanted.name).read(*state.link(wanted.name));
    // On the kernel path the interface's rules and routes of another type are the machine's
    // (planMachine decides them).
    auto compared = wanted;
    if (!managed) {
      compared.rules.clear();
      std::erase_if(compared.routes,
                    [](const Route& route) { return route.type != RouteType::Unicast; });
    }
    const auto change =
        changeOf(settingsOf(held), managed ? dnsSettingOf(held) : std::nullopt,
                 settingsOf(compared), managed && wanted.dns ? dnsSettingOf(wanted) : std::nullopt);
    if (!change.none()) return true;
    return !managed && !planPrefixRoutes({&wanted}, state).empty();
  }

  // What of the machine-wide part the kernel path leaves alone: what other programs own, as the
  // machine is now (a tunnel's table and rules, rules naming the interfaces they run: see
  // MachineOwners), and the rules and routes through no interface that NetworkManager's
  // connections hold (read once, from every interface it manages, named or not).
  LeaveAlone leaveAlone(bool connectionsToo = true) {
    LeaveAlone leave;
    const auto& state = kernel_.state();
    auto others = std::make_shared<std::set<std::string>>();
    for (const auto& link : state.links) {
      if (!link.loopback && ownership().leftOut(link, state, split_.role(link.name)))
        others->insert(link.name);
    }
    leave.interface = [others](const std::string& name) { return others->count(name) > 0; };
    leave.owners = std::make_shared<MachineOwners>(ownership(), state, leave.interface);
    if (!connectionsToo) return leave;
    if (!connectionsHold_) connectionsHold_ = whatConnectionsHold();
    const auto held = connectionsHold_;
    leave.rule = [held](const Rule& rule) {
      return std::any_of(held->rules.begin(), held->rules.end(),
                         [&](const Rule& kept) { return kept.sameAs(rule); });
    };
    leave.route = [held](const Route& route) {
      return std::any_of(held->routes.begin(), held->routes.end(),
                         [&](const Route& kept) { return kept.sameAs(route); });
    };
    return leave;
  }

  // The rules and routes of another type than unicast that NetworkManager's connections hold.
  std::shared_ptr<const NetConfig> whatConnectionsHold() {
    auto held = std::make_shared<NetConfig>();
    if (!nm::mayBeRunning()) return held;
    std::vector<std::string> names;
    for (const auto& link : kernel_.state().links) {
      if (!link.loopback) names.push_back(link.name);
    }
    std::string error;
    const auto all = nm::Split::of(names, &error);
    if (!all.reachable()) return held;
    for (const auto& name : names) {
      if (!all.managed(name)) continue;
      const auto reading = all.daemon().read(name, &error);
      if (!reading) continue;
      held->rules.insert(held->rules.end(), reading->config.rules.begin(),
                         reading->config.rules.end());
      for (const auto& route : reading->config.routes) {
        if (route.type != RouteType::Unicast) held->routes.push_back(route);
      }
    }
    return held;
  }

  // What applying `wanted` would change, decided before anything changes. An interface that
  // already holds its configuration is not touched at all (no NetworkManager write, no
  // activation, no netlink change), and needs no privilege.
  struct Plan {
    NetConfig config;  // the interfaces that change, as wanted
    bool dnsChanges = false;
    // The machine-wide part: rules and routes through no interface, the interfaces' own among
    // them, but those of NetworkManager's interfaces (their connections keep them).
    NetConfig machine;
    LeaveAlone leave;
    bool machineChanges = false;
    NetConfig kernelPart;  // `config` without NetworkManager's interfaces
    bool kernelChanges = false;

    bool nothing() const { return config.interfaces.empty() && !dnsChanges && !machineChanges; }
    // What the kernel's part changes, in words ("\"eth0\"", "the DNS servers").
    std::string kernelChange() const {
      if (!kernelPart.interfaces.empty()) return nm::namesOf(kernelPart);
      return dnsChanges ? "the DNS servers" : "the rules and routes through no interface";
    }
  };

  Plan plan(const NetConfig& wanted, DnsChange& dns) {
    Plan plan;
    for (const auto& interface : wanted.interfaces) {
      if (changes(interface)) plan.config.interfaces.push_back(interface);
    }
    plan.dnsChanges = dns.wouldChange();
    plan.machine = machineWanted(wanted, [this](const InterfaceConfig& interface) {
      return !split_.managed(interface.name);
    });
    plan.leave = leaveAlone();
    // Decided as for the interfaces: what the machine holds of that part, as a dump lists it,
    // against what the script wants it to hold, by the comparison of diff and status.
    NetConfig heldMachine;
    machineFromState(kernel_.state(), heldMachine, plan.leave);
    plan.machineChanges =
        !machineChangeOf(machineSettingsOf(heldMachine),
                         machineSettingsOf(machineToHold(plan.machine, plan.leave)))
             .none();
    plan.kernelPart = nm::withoutManaged(plan.config, split_);
    plan.kernelChanges =
        !plan.kernelPart.interfaces.empty() || plan.dnsChanges || plan.machineChanges;
    return plan;
  }

  // exec --plan: prints the plan and whether applying it now would ask anybody (see
  // askingLine), changing nothing and starting nobody but pkcheck.
  int showPlan(const NetConfig& wanted, DnsChange dns) {
    const auto planned = plan(wanted, dns);
    for (const auto& interface : wanted.interfaces) {
      out_ << "interface " << quote(interface.name) << ": "
           << (split_.managed(interface.name) ? "NetworkManager" : "kernel") << ", "
           << (planned.config.find(interface.name) ? "changes" : "unchanged") << "\n";
    }
    out_ << "DNS servers (" << (dns.stub() ? std::string("the resolver service") : dns.path())
         << "): " << (planned.dnsChanges ? "change" : "unchanged") << "\n";
    out_ << "rules and routes through no interface: "
         << (planned.machineChanges ? "change" : "unchanged") << "\n";
    out_ << askingLine(planned) << "\n";
    out_.flush();
    if (!out_) {
      err_ << "netsh: cannot write the plan to standard output\n";
      return 1;
    }
    return 0;
  }

  // The plan's last line: "asks: WORD[ (WHO)]: why", WORD being "nobody" (nothing to change, or
  // everyone whose word the switch needs says yes without asking), "password" (WHO would ask for
  // one: NetworkManager or polkit), "refused" (WHO would refuse) or "unknown" (the answer could
  // not be had). The same question as apply(): the kernel's part, when it changes, needs
  // CAP_NET_ADMIN or pkexec, which then runs the whole script as root; NetworkManager's part
  // needs NetworkManager's permission otherwise.
  std::string askingLine(const Plan& plan) {
    if (plan.nothing()) return "asks: nobody: nothing to change";
    if (plan.kernelChanges && !hasNetAdmin()) {
      const std::string what = plan.kernelChange();
      if (pkexecPath().empty()) {
        return "asks: refused: changing " + what + " needs root, and pkexec is not installed";
      }
      const auto polkit = askPolkit();
      const std::string through = "changing " + what + " runs netsh through pkexec";
      switch (polkit.answer) {
        case PolkitAnswer::Yes:
          return "asks: nobody: " + through + ", which polkit allows without asking";
        case PolkitAnswer::Challenge:
          return "asks: password (polkit): " + through + ", and polkit would ask for a password";
        case PolkitAnswer::No:
          return "asks: refused (polkit): " + through + ", which polkit refuses";
        case PolkitAnswer::Unknown:
          break;
      }
      return "asks: unknown: " + through + ", and polkit could not be asked (" + polkit.detail +
             ")";
    }
    NetConfig managed;
    for (const auto& interface : plan.config.interfaces) {
      if (split_.managed(interface.name)) managed.interfaces.push_back(interface);
    }
    if (managed.interfaces.empty()) return "asks: nobody: netsh has CAP_NET_ADMIN";
    const std::string what = "changing the connections of " + nm::namesOf(managed);
    switch (split_.daemon().switchPermission()) {
      case nm::Permission::Yes:
        return "asks: nobody: NetworkManager allows " + what + " without asking";
      case nm::Permission::Auth:
        return "asks: password (NetworkManager): NetworkManager would ask for a password before " +
               what;
      case nm::Permission::No:
        return "asks: refused (NetworkManager): NetworkManager refuses " + what;
      case nm::Permission::Unknown:
        break;
    }
    return "asks: unknown: NetworkManager did not say whether it allows " + what;
  }

  int apply(const NetConfig& wanted, DnsChange dns) {
    // Plan first (see Plan); exec --plan shows the same plan.
    const auto planned = plan(wanted, dns);
    const auto& config = planned.config;
    const auto& machine = planned.machine;
    const auto& leave = planned.leave;
    const bool machineChanges = planned.machineChanges;
    if (planned.nothing() && !trial_) {
      err_ << "netsh: nothing to change: "
           << (execFile_.empty() ? std::string("the interface already holds that")
                                 : "the machine already holds what " + execFile_ + " says")
           << "\n";
      return 0;
    }
    const auto& kernelPart = planned.kernelPart;
    const bool kernelChanges = planned.kernelChanges;
    if (kernelChanges && !hasNetAdmin()) {
      // The kernel's part needs root: exec asks polkit, through pkexec, to run the whole script.
      if (!execFile_.empty() && execFile_ != "-") return execPrivileged(execFile_, trial_, err_);
      err_ << "netsh: changing " << planned.kernelChange()
           << " needs the CAP_NET_ADMIN capability (run as root, or through netsh exec); "
              "nothing was changed\n";
      return 1;
    }
    // A static switch over udhcpc is warned about as over any client: where an interface to be
    // set static holds an IPv4 address without a lifetime, which may be udhcpc's.
    const auto& held = kernel_.state();
    const auto mayBeUdhcpcs = [&](const InterfaceConfig& interface) {
      const auto* link = held.link(interface.name);
      return !interface.dhcp4 && link &&
             std::any_of(held.addresses.begin(), held.addresses.end(), [&](const auto& address) {
               return address.ifindex == link->index && address.permanent && mayBeLeased(address);
             });
    };
    if (std::any_of(kernelPart.interfaces.begin(), kernelPart.interfaces.end(), mayBeUdhcpcs)) {
      kernel_.lookForUdhcpc();
    }
    nm::warnDhcpClients(kernelPart, kernel_.state(), err_);
    // A trial's way back on the kernel path outlives this process (NetworkManager keeps its own
    // through its checkpoint): a watchdog holds what the interfaces and the resolver file hold
    // now, and puts it back should netsh die before the trial is settled.
    if (trial_ && kernelChanges) {
      std::vector<int> ifindexes;
      for (const auto& interface : kernelPart.interfaces)
        ifindexes.push_back(kernel_.state().link(interface.name)->index);
      watchdog_.emplace(kernel_.snapshot(ifindexes, machineChanges, leave),
                        dns.stub() ? std::string() : dns.path());
    }
    Transaction transaction(
        [&](const InterfaceConfig& interface) -> Backend& { return backendFor(interface.name); },
        dns, err_);
    if (machineChanges) transaction.setMachine(*kernelBackend_, machine, leave);
    const int status = transaction.apply(config);
    if (status != 0) return status;
    if (trial_) {
      return awaitAnswer(transaction, *trial_, out_, err_, [this] {
        if (watchdog_) watchdog_->dismiss();
      });
    }
    transaction.keep();
    return 0;
  }

  // The rule of which interfaces configurations hold, read once.
  const Ownership& ownership() {
    if (!ownership_) {
      std::string warning;
      ownership_ = Ownership::load(&warning);
      if (!warning.empty()) err_ << "netsh: warning: " << warning << "\n";
    }
    return *ownership_;
  }

  std::ostream& out_;
  std::ostream& err_;
  std::optional<Ownership> ownership_;
  Kernel kernel_;
  std::unique_ptr<Backend> kernelBackend_;
  nm::Split split_;
  std::unique_ptr<Backend> managedBackend_;  // over split_, when it manages any interface
  std::string execFile_;      // the script of exec ("-": standard input); empty for single commands
  std::optional<int> trial_;  // exec --try: the seconds that the answer may take
  std::optional<Watchdog> watchdog_;                  // a trial's way back should this process die
  std::shared_ptr<const NetConfig> connectionsHold_;  // see whatConnectionsHold
};

// "interface ip show fingerprint", in any case, the context given apart or not.
bool isFingerprintCommand(const std::vector<std::string>& words) {
  if (words.size() != 4) return false;
  const std::vector<std::string> wanted = {"interface", "ip", "show", "fingerprint"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (lower(words[i]) != wanted[i]) return false;
  }
  return true;
}

bool isHelp(const std::string& word) {
  const auto w = lower(word);
  return w == "-h" || w == "--help" || w == "help" || w == "/?" || w == "-?" || w == "?";
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    err << kUsage;
    return 1;
  }
  std::vector<std::string> context;
  std::optional<std::string> file;
  std::size_t next = 0;
  for (; next < args.size(); ++next) {
    const auto option = lower(args[next]);
    if (isHelp(option)) {
      out << kUsage;
      return 0;
    }
    if ((option == "-c" || option == "-f") && next + 1 == args.size()) {
      err << "netsh: " << args[next] << " needs a value; netsh -h lists the commands\n";
      return 1;
    }
    if (option == "-c") {
      std::string error;
      auto words = tokenize(args[++next], &error);
      if (!words) {
        err << "netsh: -c: " << error << "\n";
        return 1;
      }
      context = std::move(*words);
    } else if (option == "-f") {
      file = args[++next];
    } else if (option == "-r" || option == "-u" || option == "-p") {
      err << "netsh: " << args[next] << " (another machine) is not supported\n";
      return 1;
    } else {
      break;
    }
  }
  const std::vector<std::string> rest(args.begin() + static_cast<long>(next), args.end());
  // Root for another user keeps only what a change needs before it reads anything.
  if (runsForAnotherUser()) {
    if (const auto failure = keepOnlyWhatAChangeNeeds(); !failure.empty()) {
      err << "netsh: " << failure << "; nothing was changed\n";
      return 1;
    }
  }
  Session session(out, err);
  if (file) {
    if (!rest.empty()) {
      err << "netsh: -f takes no command after the file\n";
      return 1;
    }
    return session.exec(*file, context, false);
  }
  if (!rest.empty() && lower(rest[0]) == "exec" && context.empty()) {
    bool strict = false;
    bool planOnly = false;
    std::optional<int> trial;
    std::size_t at = 1;
    for (; at + 1 < rest.size(); ++at) {
      if ((rest[at] == "--strict" || rest[at] == "-strict") && !strict) {
        strict = true;
      } else if (rest[at] == "--plan" && !planOnly && !trial) {
        planOnly = true;
      } else if (rest[at] == "--try" && !trial && !planOnly && at + 2 < rest.size()) {
        trial = trialSeconds(rest[++at]);
        if (!trial) {
          err << "netsh: --try needs a whole number of seconds from 1 to " << kMaxTrialSeconds
              << ", not \"" << rest[at] << "\"\n";
          return 1;
        }
      } else {
        break;
      }
    }
    if (at + 1 != rest.size()) {
      err << "netsh: exec needs exactly one script file (after --strict and either --plan or "
             "--try SECONDS, if given)\n";
      return 1;
    }
    return session.exec(rest.back(), {}, strict, trial, planOnly);
  }
  auto words = context;
  words.insert(words.end(), rest.begin(), rest.end());
  if (isDumpCommand(words)) return session.dump();
  if (isFingerprintCommand(words)) return session.fingerprint();
  return session.single(words);
}

}  // namespace

int runShell(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Whatever goes wrong ends in one line and exit status 1, never in an abort.
  try {
    return run(args, out, err);
  } catch (const KernelError& error) {
    err << "netsh: " << error.what() << "\n";
  } catch (const std::exception& error) {
    err << "netsh: " << error.what() << "\n";
  }
  return 1;
}

}  // namespace netsh
