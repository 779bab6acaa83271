// SPDX-License-Identifier: GPL-3.0-or-later
// The NetworkManager room against a real NetworkManager, with real DHCP, in the private
// namespaces that tests/netsh/nm-namespace.sh makes (ctest runs this binary through it). nm1
// starts on a DHCP connection, nm0 with none, km0 unmanaged; dnsmasq serves 10.77.0.0/24 to nm0
// and 10.78.0.0/24 to nm1. Cases that need another user run this binary again as that user
// (--apply-as-user), since libnm's threads forbid changing the user of a running test.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "Builder.h"
#include "Dump.h"
#include "Parser.h"
#include "Resolver.h"
#include "nm/Daemon.h"
#include "nm/Exec.h"
#include "nm/Split.h"

namespace {

using netsh::nm::Outcome;

// A directory of this run's own for scripts and outputs (other runs of this binary, in other
// namespaces, share /tmp), that the test user may enter.
const std::filesystem::path& scratch() {
  static const std::filesystem::path directory = [] {
    char name[] = "/tmp/nm-test-XXXXXX";
    const char* made = mkdtemp(name);
    if (!made) {
      std::perror("nm-test: mkdtemp");
      std::abort();
    }
    std::filesystem::permissions(
        made, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
        std::filesystem::perm_options::add);
    return std::filesystem::path(made);
  }();
  return directory;
}

std::string harness() {
  const char* path = std::getenv("NM_TEST_HARNESS");
  return path ? path : "";
}

// Runs a shell command; its standard output, and the exit status in *status.
std::string sh(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int result = pclose(pipe);
  if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

netsh::NetConfig configOf(const std::string& script) {
  auto parsed = netsh::parseScript(script, "test.txt");
  EXPECT_TRUE(parsed.errors.empty()) << parsed.errors.front().toString();
  auto built = netsh::buildConfig(parsed.commands);
  EXPECT_TRUE(built.errors.empty()) << built.errors.front().toString();
  return built.config;
}

// The dump of interfaces as NetworkManager reads them now, with its notes.
std::string dumpOf(netsh::nm::Daemon& backend, const std::vector<std::string>& names) {
  netsh::NetConfig config;
  std::string notes;
  for (const auto& name : names) {
    std::string error;
    auto reading = backend.read(name, &error);
    EXPECT_TRUE(reading) << error;
    if (!reading) continue;
    config.interfaces.push_back(reading->config);
    for (const auto& note : reading->notes) notes += "# " + note + "\n";
  }
  return netsh::formatDump(config) + notes;
}

std::string kernelIpv4(const std::string& interface) {
  return sh("ip -4 -o addr show dev " + interface + " scope global | awk '{print $4}'") +
         sh("ip -4 route show dev " + interface);
}

std::string connectionSettings(const std::string& interface) {
  return sh("nmcli -g GENERAL.CONNECTION device show " + interface +
            " | xargs -r -I{} "
            "nmcli -g ipv4.method,ipv4.addresses,ipv4.gateway,ipv4.dns,ipv4.routes connection "
            "show '{}'");
}

std::string resolverFile() {
  return sh("grep ^nameserver /etc/resolv.conf");
}

// Polkit rules for the test user: polkit's result (YES, NO, AUTH_ADMIN...) for NetworkManager's
// network control and system connections (checkpoints are refused, as on a desktop), and for
// netsh's privileged exec.
void setPolkitResults(const char* networkManager, const char* exec) {
  const char* rules = std::getenv("NM_TEST_RULES");
  const char* user = std::getenv("NM_TEST_USER");
  ASSERT_TRUE(rules && user);
  std::ofstream(std::string(rules) + "/50-lanvane-test.rules")
      << "polkit.addRule(function(action, subject) {\n"
      << "  if (subject.user != \"" << user << "\") return polkit.Result.NOT_HANDLED;\n"
      << "  if (action.id == \"org.freedesktop.NetworkManager.settings.modify.system\" ||\n"
      << "      action.id == \"org.freedesktop.NetworkManager.network-control\")\n"
      << "    return polkit.Result." << networkManager << ";\n"
      << "  if (action.id == \"org.lanvane.netsh.exec\") return polkit.Result." << exec << ";\n"
      << "  return polkit.Result.NO;\n"
      << "});\n";
  // polkitd reads the rules again when the directory changes; give it a moment.
  usleep(500 * 1000);
}

// The same, granted or refused.
void setRules(bool grantNetworkManager, bool grantExec = false) {
  setPolkitResults(grantNetworkManager ? "YES" : "NO", grantExec ? "YES" : "NO");
}

struct Run {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs netsh, as root or as the test user, in the namespace.
Run netsh(const std::string& arguments, bool asUser = false) {
  const auto err = scratch() / "nm-netsh-err.txt";
  std::string command = std::string(NETSH_BINARY) + " " + arguments;
  if (asUser) {
    command = "setpriv --reuid=" + std::string(std::getenv("NM_TEST_USER")) +
              " --regid=nogroup --clear-groups " + command;
  }
  Run run;
  run.out = sh(command + " 2>" + err.string(), &run.status);
  std::ifstream in(err);
  std::stringstream text;
  text << in.rdbuf();
  run.err = text.str();
  return run;
}

// A script file that the test user can read.
std::string scriptFile(const std::string& text) {
  static int count = 0;
  const auto path = scratch() / ("nm-script-" + std::to_string(++count) + ".txt");
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  return path.string();
}

struct UserOutcome {
  int status = -1;  // Outcome::Status, or -1 when the child failed
  std::string message;
};

// Applies a script as the test user, in a new process of this binary.
UserOutcome applyAsUser(const std::string& script, int timeoutSeconds) {
  const auto file = scratch() / "nm-user-script.txt";
  std::ofstream(file) << script;
  std::filesystem::permissions(file, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  const passwd* user = getpwnam(std::getenv("NM_TEST_USER"));
  if (!user) return {};
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipeFds[1], STDOUT_FILENO);
    close(pipeFds[0]);
    if (setgroups(0, nullptr) != 0 || setgid(user->pw_gid) != 0 || setuid(user->pw_uid) != 0) {
      _exit(120);
    }
    const auto seconds = std::to_string(timeoutSeconds);
    execl("/proc/self/exe", "netsh_nm_test", "--apply-as-user", file.c_str(), seconds.c_str(),
          static_cast<char*>(nullptr));
    _exit(121);
  }
  close(pipeFds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  UserOutcome outcome;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    outcome.message = out + " (exit " + std::to_string(WEXITSTATUS(status)) + ")";
    return outcome;
  }
  const auto space = out.find(' ');
  outcome.status = std::atoi(out.substr(0, space).c_str());
  outcome.message = space == std::string::npos ? "" : out.substr(space + 1);
  return outcome;
}

// The child's side of applyAsUser: "STATUS MESSAGE" on standard output.
int applyAsUserChild(const char* file, const char* seconds) {
  std::string error;
  const auto text = netsh::readFile(file, &error);
  if (!text) {
    std::cout << "-1 " << error;
    return 1;
  }
  auto backend = netsh::nm::connect(&error);
  if (!backend) {
    std::cout << "-1 no NetworkManager: " << error;
    return 1;
  }
  const auto outcome = backend->apply(configOf(*text).interfaces, std::atoi(seconds), {});
  std::cout << static_cast<int>(outcome.status) << " " << outcome.message;
  for (const auto& line : outcome.notPutBack) std::cout << "\n" << line;
  return 0;
}

const char* const kStaticNm1 =
    "pushd interface ip\n"
    "set address name=\"nm1\" source=static addr=10.78.0.10 mask=255.255.255.0 gateway=10.78.0.1 "
    "gwmetric=7\n"
    "add address name=\"nm1\" addr=10.78.0.11 mask=255.255.255.0\n"
    "add address name=\"nm1\" gateway=10.78.0.254 gwmetric=30\n"
    "add route prefix=10.50.0.0/16 interface=\"nm1\" nexthop=10.78.0.2 metric=20\n"
    "add route prefix=10.60.0.0/16 interface=\"nm1\" nexthop=192.0.2.9 metric=21 "
    "src=10.78.0.11 onlink=yes\n"
    "set dns name=\"nm1\" source=static addr=192.0.2.1 register=PRIMARY\n"
    "add dns name=\"nm1\" addr=192.0.2.2 index=2\n"
    "popd\n"
    "pushd interface ipv6\n"
    "set interface interface=\"nm1\" ipv6=disabled\n"
    "popd\n";

const char* const kDhcpNm1 =
    "pushd interface ip\n"
    "set address name=\"nm1\" source=dhcp\n"
    "set dns name=\"nm1\" source=dhcp register=PRIMARY\n"
    "popd\n"
    "pushd interface ipv6\n"
    "set interface interface=\"nm1\" ipv6=disabled\n"
    "popd\n";

const char* const kOtherStaticNm1 =
    "pushd interface ip\n"
    "set address name=\"nm1\" source=static addr=10.78.0.30 mask=255.255.255.0 gateway=10.78.0.1 "
    "gwmetric=7\n"
    "set dns name=\"nm1\" source=static addr=192.0.2.30 register=PRIMARY\n"
    "popd\n"
    "pushd interface ipv6\n"
    "set interface interface=\"nm1\" ipv6=disabled\n"
    "popd\n";

// The paths of NetworkManager's checkpoints, one a line.
std::string checkpoints() {
  return sh(
      "dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager "
      "/org/freedesktop/NetworkManager org.freedesktop.DBus.Properties.Get "
      "string:org.freedesktop.NetworkManager string:Checkpoints | grep -o '/org[^\"]*'");
}

// Starts `netsh exec --try SECONDS FILE` on a FIFO held open by a process of its own; returns once
// the trial says it is applied. The FIFO's writer's pid is in DIR/nm-trial-writer.pid, the
// trial's own in DIR/nm-trial-out.txt.pid, and its output in DIR/nm-trial-out.txt.
std::string startTrial(const std::string& file, int seconds) {
  const auto dir = scratch().string();
  const auto fifo = dir + "/nm-trial-in";
  const auto out = dir + "/nm-trial-out.txt";
  sh("rm -f " + fifo + " " + out + " && mkfifo " + fifo + " && { sleep 120 > " + fifo +
     " & echo $! > " + dir + "/nm-trial-writer.pid; } && { " + NETSH_BINARY + " exec --try " +
     std::to_string(seconds) + " " + file + " < " + fifo + " > " + out + " 2>&1 & echo $! > " +
     out + ".pid; }; for i in $(seq 300); do grep -q applied " + out +
     " && break; sleep 0.1; done");
  return sh("cat " + out);
}

// Kills the trial that startTrial started, outright, and its FIFO's writer.
void killTrial() {
  const auto dir = scratch().string();
  sh("kill -KILL $(cat " + dir + "/nm-trial-out.txt.pid); kill $(cat " + dir +
     "/nm-trial-writer.pid); sleep 0.2");
}

// Ends the input of the trial that startTrial started, and waits for it to have put its switch
// back.
void endTrialInput() {
  const auto dir = scratch().string();
  sh("kill $(cat " + dir + "/nm-trial-writer.pid); pid=$(cat " + dir +
     "/nm-trial-out.txt.pid); for i in $(seq 600); do kill -0 $pid 2>/dev/null || break; "
     "sleep 0.1; done");
}

class NetworkManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(harness().empty()) << "run this test through tests/netsh/nm-namespace.sh";
    std::string error;
    backend_ = netsh::nm::connect(&error);
    ASSERT_TRUE(backend_) << "NetworkManager is not reachable: " << error;
  }

  // Puts the interfaces back to how the namespace starts: nm1 on DHCP, nm0 without connection.
  void TearDown() override {
    if (!backend_) return;
    sh("nmcli -g UUID,DEVICE connection show | grep -v ':lo$' | cut -d: -f1 | "
       "xargs -r -n1 nmcli connection delete >/dev/null 2>&1");
    sh("rm -f \"$NM_TEST_RULES\"/50-lanvane-test.rules");
    sh("ip addr flush dev km0 && ip route flush dev km0");
    sh("printf '[connection]\\nid=nm1\\ntype=ethernet\\ninterface-name=nm1\\n[ipv4]\\n"
       "method=auto\\n[ipv6]\\nmethod=disabled\\n' >/etc/NetworkManager/system-connections/"
       "nm1.nmconnection && chmod 600 /etc/NetworkManager/system-connections/nm1.nmconnection "
       "&& nmcli connection reload && nmcli connection up nm1 >/dev/null");
  }

  Outcome apply(const std::string& script, int timeoutSeconds = 30) {
    auto outcome = backend_->apply(configOf(script).interfaces, timeoutSeconds, {});
    backend_->keep();
    for (const auto& line : outcome.notPutBack) ADD_FAILURE() << "not put back: " << line;
    return outcome;
  }

  // The backend again, as after a restart of netsh: objects read afresh.
  void reconnect() {
    backend_.reset();
    std::string error;
    backend_ = netsh::nm::connect(&error);
    ASSERT_TRUE(backend_) << error;
  }

  std::unique_ptr<netsh::nm::Daemon> backend_;
};

TEST_F(NetworkManagerTest, TellsWhichInterfacesItManages) {
  using netsh::nm::Role;
  EXPECT_EQ(backend_->role("nm0"), Role::Managed);  // managed though no connection is active
  EXPECT_EQ(backend_->role("nm1"), Role::Managed);
  EXPECT_EQ(backend_->role("km0"), Role::Unmanaged);
  EXPECT_EQ(backend_->role("absent0"), Role::Unknown);
  EXPECT_TRUE(backend_->runsResolver());
}

// Static, DHCP with a real lease, static again; the dump reads back what was applied, DNS
// stays the script's when NetworkManager rewrites the resolver file, and the switch survives
// a restart of NetworkManager.
TEST_F(NetworkManagerTest, SwitchesStaticDhcpStaticAndPersists) {
  auto outcome = apply(kStaticNm1);
  ASSERT_EQ(outcome.status, Outcome::Status::Applied) << outcome.message;
  EXPECT_EQ(kernelIpv4("nm1"),
            "10.78.0.10/24\n10.78.0.11/24\n"
            "default via 10.78.0.1 proto static metric 7 \n"
            "default via 10.78.0.254 proto static metric 30 \n"
            "10.50.0.0/16 via 10.78.0.2 proto static metric 20 \n"
            "10.60.0.0/16 via 192.0.2.9 proto static src 10.78.0.11 metric 21 onlink \n"
            // NetworkManager's prefix routes take the connection's route-metric.
            "10.78.0.0/24 proto kernel scope link src 10.78.0.10 metric 7 \n"
            "10.78.0.0/24 proto kernel scope link src 10.78.0.11 metric 7 \n");
  EXPECT_EQ(resolverFile(), "nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  sh("nmcli general reload dns-rc");
  EXPECT_EQ(resolverFile(), "nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  const auto dump = dumpOf(*backend_, {"nm1"});
  EXPECT_EQ(dump, netsh::formatDump(configOf(kStaticNm1)));

  outcome = apply(kDhcpNm1);
  ASSERT_EQ(outcome.status, Outcome::Status::Applied) << outcome.message;
  EXPECT_NE(sh("ip -4 -o addr show dev nm1 scope global dynamic"), "");
  EXPECT_EQ(sh("ip -4 -o addr show dev nm1 to 10.78.0.10"), "");
  EXPECT_EQ(resolverFile(), "nameserver 10.78.0.53\n");
  // DHCP's gateway and servers are DHCP's, not pinned in the dump.
  EXPECT_EQ(dumpOf(*backend_, {"nm1"}), netsh::formatDump(configOf(kDhcpNm1)));

  outcome = apply(kStaticNm1);
  ASSERT_EQ(outcome.status, Outcome::Status::Applied) << outcome.message;
  const auto before = kernelIpv4("nm1");
  sh("\"$NM_TEST_HARNESS\" stop-nm && \"$NM_TEST_HARNESS\" start-nm");
  reconnect();
  EXPECT_EQ(kernelIpv4("nm1"), before);
  EXPECT_EQ(dumpOf(*backend_, {"nm1"}), dump);
}

// A single command starts from what NetworkManager applied; a static address beside DHCP,
// which NetworkManager 1.42 does not take through a reapply, is applied by activating again.
TEST_F(NetworkManagerTest, AddsAStaticAddressBesideDhcp) {
  const auto run = netsh("interface ip add address name=nm1 addr=10.78.0.99 mask=255.255.255.0");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(sh("nmcli -g ipv4.method,ipv4.addresses connection show nm1"), "auto\n10.78.0.99/24\n");
  EXPECT_NE(sh("ip -4 -o addr show dev nm1 to 10.78.0.99"), "");
  EXPECT_NE(sh("ip -4 -o addr show dev nm1 scope global dynamic"), "");
  EXPECT_NE(netsh("interface ip dump")
                .out.find("set address name=\"nm1\" source=dhcp\n"
                          "add address name=\"nm1\" addr=10.78.0.99 "
                          "mask=255.255.255.0\n"),
            std::string::npos);
}

// An interface with no active connection gets one of its own, persisted.
TEST_F(NetworkManagerTest, MakesAConnectionWhereNoneIsActive) {
  const char* script =
      "pushd interface ip\n"
      "set address name=\"nm0\" source=static addr=10.77.0.20 mask=255.255.255.0\n"
      "set dns name=\"nm0\" source=static addr=none register=PRIMARY\n"
      "popd\n"
      "pushd interface ipv6\n"
      "set interface interface=\"nm0\" routerdiscovery=enabled\n"
      "add address interface=\"nm0\" address=2001:db8:77::20/64\n"
      "add route prefix=::/0 interface=\"nm0\" nexthop=2001:db8:77::1 metric=5\n"
      "popd\n";
  const auto outcome = apply(script);
  ASSERT_EQ(outcome.status, Outcome::Status::Applied) << outcome.message;
  EXPECT_EQ(sh("nmcli -g GENERAL.CONNECTION device show nm0"), "lanvane nm0\n");
  EXPECT_NE(sh("grep -l 'interface-name=nm0' /etc/NetworkManager/system-connections/*"), "");
  EXPECT_EQ(dumpOf(*backend_, {"nm0"}), netsh::formatDump(configOf(script)));
}

// A failure on one interface puts every interface back, through NetworkManager's checkpoint
// (root may use it) or through the snapshots (a desktop user may not).
TEST_F(NetworkManagerTest, PutsEveryInterfaceBackWhenOneFails) {
  struct Case {
    const char* name;
    bool asUser;
  };
  for (const auto& c : {Case{"checkpoint", false}, Case{"snapshots", true}}) {
    SCOPED_TRACE(c.name);
    const auto nm1Before = kernelIpv4("nm1");
    const auto settingsBefore = connectionSettings("nm1");
    ASSERT_NE(nm1Before, "");
    // nm0 wants DHCP, but its cable is pulled: no carrier, no lease.
    sh("ip -n peer link set p0 down");
    const auto script = std::string(kStaticNm1) +
                        "pushd interface ip\nset address name=\"nm0\" source=dhcp\npopd\n";
    Outcome::Status status;
    std::string message;
    if (c.asUser) {
      setRules(true);
      const auto outcome = applyAsUser(script, 5);
      ASSERT_NE(outcome.status, -1) << outcome.message;
      status = static_cast<Outcome::Status>(outcome.status);
      message = outcome.message;
    } else {
      const auto outcome = apply(script, 5);
      status = outcome.status;
      message = outcome.message;
    }
    sh("ip -n peer link set p0 up");
    EXPECT_EQ(status, Outcome::Status::Failed);
    // NetworkManager refuses to activate at once, or takes the request and waits for a carrier.
    EXPECT_TRUE(message.find("nm0") != std::string::npos &&
                message.find("no carrier") != std::string::npos)
        << message;
    EXPECT_EQ(connectionSettings("nm1"), settingsBefore);
    EXPECT_EQ(kernelIpv4("nm1"), nm1Before);
    EXPECT_EQ(sh("nmcli -g GENERAL.CONNECTION device show nm0"), "\n");
    EXPECT_EQ(sh("ls /etc/NetworkManager/system-connections/"), "nm1.nmconnection\n");
    reconnect();
  }
}

// A termination signal while exec waits for NetworkManager puts everything back first.
// Through NetworkManager's checkpoint (root) or the snapshots (a desktop user), routes' src and
// onlink included.
TEST_F(NetworkManagerTest, AnInterruptedExecPutsEverythingBack) {
  for (const bool asUser : {false, true}) {
    SCOPED_TRACE(asUser ? "snapshots" : "checkpoint");
    if (asUser) setRules(true);
    ASSERT_EQ(apply(kStaticNm1).status, Outcome::Status::Applied);
    const auto before = kernelIpv4("nm1");
    const auto settingsBefore = connectionSettings("nm1");
    // No DHCP server: exec waits for a lease.
    sh("\"$NM_TEST_HARNESS\" stop-dhcp");
    const auto script = scriptFile(kDhcpNm1);
    const auto err = scratch() / "nm-interrupted-err.txt";
    const auto user = asUser ? "setpriv --reuid=" + std::string(std::getenv("NM_TEST_USER")) +
                                   " --regid=nogroup --clear-groups "
                             : std::string();
    int status = -1;
    sh(user + NETSH_BINARY + " exec " + script + " 2>" + err.string() +
           " & pid=$!; sleep 2; kill -TERM $pid; wait $pid",
       &status);
    sh("\"$NM_TEST_HARNESS\" start-dhcp");
    EXPECT_EQ(status, 128 + SIGTERM);
    EXPECT_EQ(sh("cat " + err.string()),
              "netsh: interrupted by a signal\n"
              "netsh: nothing was changed: the interfaces were put back as they were\n");
    EXPECT_EQ(connectionSettings("nm1"), settingsBefore);
    EXPECT_EQ(kernelIpv4("nm1"), before);
    TearDown();
    reconnect();
  }
}

TEST_F(NetworkManagerTest, RefusesAnUnauthorizedUserChangingNothing) {
  setRules(false);
  const auto before = kernelIpv4("nm1");
  const auto settingsBefore = connectionSettings("nm1");
  const auto outcome = applyAsUser(kStaticNm1, 30);
  ASSERT_NE(outcome.status, -1) << outcome.message;
  EXPECT_EQ(static_cast<Outcome::Status>(outcome.status), Outcome::Status::NotAuthorized)
      << outcome.message;
  EXPECT_EQ(kernelIpv4("nm1"), before);
  EXPECT_EQ(connectionSettings("nm1"), settingsBefore);
}

// What NetworkManager cannot hold is said before anything changes (exec) or beside the dump.
TEST_F(NetworkManagerTest, SaysWhatItCannotHold) {
  auto config = configOf(
      "pushd interface ip\n"
      "set address name=\"nm1\" source=static addr=10.78.0.10 mask=255.255.255.0\n"
      "set dns name=\"nm1\" source=static addr=fe80::1%nm1 register=PRIMARY\n"
      "popd\n");
  const auto problems = backend_->check(config.interfaces.front());
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems.front().toString(),
            "test.txt:3: NetworkManager 1.42 cannot hold a DNS server with a scope (fe80::1%nm1) "
            "for \"nm1\"");

  sh("nmcli connection modify nm1 ipv4.method manual ipv4.addresses 10.78.0.10/24 "
     "ipv4.routes '10.9.0.0/16 10.78.0.8 40 onlink=true src=10.78.0.10 table=100 window=1000, "
     "10.8.0.0/16 41 type=throw table=100' "
     "ipv4.routing-rules 'priority 50 from 10.78.0.0/24 dport 53 table 100' && "
     "nmcli device reapply nm1");
  reconnect();
  const auto dump = dumpOf(*backend_, {"nm1"});
  // onlink, src and the table are the script's too; the window, a rule on ports and the link
  // scope that NetworkManager gives a throw route are not, and each is said once.
  EXPECT_NE(dump.find("add route prefix=10.9.0.0/16 interface=\"nm1\" nexthop=10.78.0.8 "
                      "metric=40 src=10.78.0.10 onlink=yes table=100\n"),
            std::string::npos)
      << dump;
  const char* notes =
      "# the route 10.9.0.0/16 via 10.78.0.8 also has window=1000, which the script syntax "
      "cannot hold\n"
      "# the route 10.8.0.0/16 of type throw has the link's scope here (NetworkManager's "
      "default); exec gives it the kernel path's (scope=0 in the connection)\n"
      "# the routing rule \"priority 50 from 10.78.0.0/24 dport 53 table 100\" matches on "
      "ports, a protocol, user ids or a prefix length to suppress, which the script syntax "
      "cannot hold; the dump leaves it out\n";
  EXPECT_TRUE(dump.ends_with(notes)) << dump;
  EXPECT_EQ(dump.find("add rule"), std::string::npos) << dump;
}

const char* const kStaticKm0 =
    "pushd interface ip\n"
    "set address name=\"km0\" source=static addr=10.79.0.5 mask=255.255.255.0\n"
    "popd\n";

// The dump reads NetworkManager's interfaces from it (DHCP's gateway and servers not pinned)
// and the others from the kernel, and applies back unchanged.
TEST_F(NetworkManagerTest, DumpsEachInterfaceFromWhereItIsRun) {
  sh("ip addr add 10.79.0.5/24 dev km0 && ip link set km0 up");
  const auto dump = netsh("interface ip dump");
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_EQ(dump.err, "");
  EXPECT_NE(dump.out.find("set address name=\"nm1\" source=dhcp\n"
                          "set dns name=\"nm1\" source=dhcp register=PRIMARY\n"),
            std::string::npos)
      << dump.out;
  EXPECT_NE(dump.out.find("set address name=\"km0\" source=static addr=10.79.0.5 "
                          "mask=255.255.255.0\n"),
            std::string::npos)
      << dump.out;
  EXPECT_NE(dump.out.find("# no NetworkManager connection is active on \"nm0\"\n"),
            std::string::npos)
      << dump.out;
  // No static servers for the kernel's interfaces: the resolver file is NetworkManager's.
  EXPECT_EQ(dump.out.find("set dns name=\"km0\""), std::string::npos) << dump.out;
  // Capturing needs no privilege: the desktop user gets the same dump.
  const auto asUser = netsh("interface ip dump", true);
  EXPECT_EQ(asUser.status, 0) << asUser.err;
  EXPECT_EQ(asUser.out, dump.out);

  const auto applied = netsh("exec " + scriptFile(dump.out));
  EXPECT_EQ(applied.status, 0) << applied.err;
  EXPECT_EQ(netsh("interface ip dump").out, dump.out);
}

// Where NetworkManager runs, the fingerprint holds only the interfaces it runs: nm1 with its
// lease (the DHCP server, and when the lease began), not the unmanaged km0 beside it, though
// km0 has carrier, an address and a gateway.
TEST_F(NetworkManagerTest, FingerprintHoldsOnlyTheInterfacesItRuns) {
  sh("ip addr add 10.79.0.5/24 dev km0 && ip link set km0 up && "
     "ip route add default via 10.79.0.1 dev km0 metric 1000");
  const auto shown = netsh("interface ip show fingerprint", true);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out.find("interface=\"km0\""), std::string::npos) << shown.out;
  std::smatch found;
  ASSERT_TRUE(
      std::regex_search(shown.out, found,
                        std::regex("# fingerprint interface=\"nm1\" subnet=10\\.78\\.0\\.0/24 "
                                   ".*dhcpserver=10\\.78\\.0\\.[0-9]+ carrierups=[0-9]+ "
                                   "leased=([0-9]+)\n")))
      << shown.out;
  const long long leased = std::stoll(found[1].str());
  const long long now = static_cast<long long>(std::time(nullptr));
  EXPECT_LE(leased, now);
  EXPECT_GT(leased, now - 3600);
}

// A desktop user: NetworkManager's interfaces need no privilege of netsh's own, the kernel's
// go through pkexec (the whole script in the one privileged process), and each refusal is one
// clear line with nothing changed.
TEST_F(NetworkManagerTest, RunsAsTheDesktopUser) {
  struct Case {
    const char* name;
    bool grantNetworkManager;
    bool grantExec;
    const char* script;
    int status;
    const char* err;  // the last line of standard error
    bool changed;
  };
  const std::string mixed = std::string(kStaticNm1) + kStaticKm0;
  const Case cases[] = {
      {"managed only, no pkexec", true, false, kStaticNm1, 0, "", true},
      {"mixed, through pkexec", true, true, mixed.c_str(), 0, "", true},
      {"mixed, pkexec refused", true, false, mixed.c_str(), 1,
       "netsh: not authorized to change the network: polkit refused; nothing was changed\n", false},
      {"NetworkManager refuses", false, false, kStaticNm1, 1, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRules(c.grantNetworkManager, c.grantExec);
    const auto nm1Before = kernelIpv4("nm1");
    const auto km0Before = kernelIpv4("km0");
    const auto settingsBefore = connectionSettings("nm1");
    const auto run = netsh("exec " + scriptFile(c.script), true);
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.err) {
      EXPECT_TRUE(run.err.ends_with(c.err)) << run.err;
    } else {
      // Refused at the first write: nothing to put back, nor to say was.
      EXPECT_EQ(run.err,
                "netsh: not authorized by NetworkManager: cannot change the settings of \"nm1\": "
                "Insufficient privileges\n"
                "netsh: nothing was changed\n");
    }
    if (c.changed) {
      EXPECT_NE(connectionSettings("nm1"), settingsBefore);
      EXPECT_NE(kernelIpv4("nm1").find("10.78.0.10/24"), std::string::npos);
      if (std::string_view(c.script) == mixed) {
        EXPECT_EQ(sh("ip -4 -o addr show dev km0 | awk '{print $4}'"), "10.79.0.5/24\n");
      }
    } else {
      EXPECT_EQ(connectionSettings("nm1"), settingsBefore);
      EXPECT_EQ(kernelIpv4("nm1"), nm1Before);
      EXPECT_EQ(kernelIpv4("km0"), km0Before);
    }
    TearDown();
  }
}

// exec --plan as the desktop user asks the question the switch asks, of the part that really
// changes: an unchanged unmanaged interface needs nobody's word, NetworkManager's interfaces
// need NetworkManager's, and a kernel interface that changes needs polkit's for the pkexec that
// would run the whole script, NetworkManager's word then counting for nothing. Nothing changes,
// pkexec never runs (a polkit that says yes would have let it apply km0), and pkcheck's words
// never reach standard error.
TEST_F(NetworkManagerTest, ThePlanSaysWhomASwitchWouldAsk) {
  sh("ip addr add 10.79.0.5/24 dev km0 && ip link set km0 up");
  const auto dump = netsh("interface ip dump");
  ASSERT_EQ(dump.status, 0) << dump.err;
  const std::string keepKm0 = std::string(kStaticKm0) + kStaticNm1;
  std::string moveKm0 = keepKm0;
  moveKm0.replace(moveKm0.find("10.79.0.5"), 9, "10.79.0.6");
  const std::string pkexec = "changing \"km0\" runs netsh through pkexec";
  struct Case {
    const char* name;
    const char* networkManager;  // polkit's result for NetworkManager's actions
    const char* exec;            // and for netsh's
    std::string script;
    const char* how;  // how netsh is given the script: " FILE" or " - <FILE"
    bool asUser;
    std::string asks;  // the plan's last line
  };
  const Case cases[] = {
      {"the machine holds the dump", "NO", "NO", dump.out, " ", true,
       "asks: nobody: nothing to change"},
      {"km0 unchanged, NetworkManager allows nm1", "YES", "NO", keepKm0, " ", true,
       "asks: nobody: NetworkManager allows changing the connections of \"nm1\" without asking"},
      {"km0 unchanged, NetworkManager would ask", "AUTH_ADMIN", "YES", keepKm0, " ", true,
       "asks: password (NetworkManager): NetworkManager would ask for a password before changing "
       "the connections of \"nm1\""},
      {"km0 unchanged, NetworkManager refuses", "NO", "YES", keepKm0, " ", true,
       "asks: refused (NetworkManager): NetworkManager refuses changing the connections of "
       "\"nm1\""},
      {"km0 changes, polkit would ask", "YES", "AUTH_ADMIN", moveKm0, " ", true,
       "asks: password (polkit): " + pkexec + ", and polkit would ask for a password"},
      {"km0 changes, on standard input", "YES", "AUTH_ADMIN", moveKm0, " - <", true,
       "asks: password (polkit): " + pkexec + ", and polkit would ask for a password"},
      {"km0 changes, polkit allows", "NO", "YES", moveKm0, " ", true,
       "asks: nobody: " + pkexec + ", which polkit allows without asking"},
      {"km0 changes, polkit refuses", "YES", "NO", moveKm0, " ", true,
       "asks: refused (polkit): " + pkexec + ", which polkit refuses"},
      // Root has CAP_NET_ADMIN, and NetworkManager lets root change its connections.
      {"km0 changes, as root", "NO", "NO", moveKm0, " ", false,
       "asks: nobody: NetworkManager allows changing the connections of \"nm1\" without asking"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setPolkitResults(c.networkManager, c.exec);
    const auto settingsBefore = connectionSettings("nm1");
    const auto nm1Before = kernelIpv4("nm1");
    const auto run = netsh(std::string("exec --plan") + c.how + scriptFile(c.script), c.asUser);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.ends_with("\n" + c.asks + "\n")) << run.out;
    EXPECT_EQ(connectionSettings("nm1"), settingsBefore);
    EXPECT_EQ(kernelIpv4("nm1"), nm1Before);
    EXPECT_EQ(sh("ip -4 -o addr show dev km0 | awk '{print $4}'"), "10.79.0.5/24\n");
  }
  // The whole plan, in the order of the script; only the kernel's part changes here.
  EXPECT_EQ(
      netsh("exec --plan " +
            scriptFile(std::string(kStaticKm0)
                           .replace(std::string(kStaticKm0).find("10.79.0.5"), 9, "10.79.0.6")))
          .out,
      "interface \"km0\": kernel, changes\n"
      "DNS servers (/etc/resolv.conf): unchanged\n"
      "rules and routes through no interface: unchanged\n"
      "asks: nobody: netsh has CAP_NET_ADMIN\n");
  // A script that exec refuses has no plan.
  const auto refused = netsh("exec --plan " + scriptFile("pushd interface ip\n"
                                                         "set address name=\"gone0\" "
                                                         "source=dhcp\npopd\n"),
                             true);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("none of the interfaces that"), std::string::npos) << refused.err;
}

// A mixed script is all or nothing: NetworkManager's failure puts the kernel's interface back.
TEST_F(NetworkManagerTest, MixedScriptIsAllOrNothing) {
  struct Case {
    const char* name;
    bool resolverIsNetworkManagers;
  };
  for (const auto& c : {Case{"NetworkManager writes the resolver file", true},
                        Case{"netsh writes the resolver file (dns=none)", false}}) {
    SCOPED_TRACE(c.name);
    if (!c.resolverIsNetworkManagers) {
      sh("printf '[main]\\ndns=none\\n' >/etc/NetworkManager/conf.d/90-dns-none.conf && "
         "nmcli general reload conf");
    }
    sh("ip addr add 10.79.0.9/24 dev km0 && ip link set km0 up");
    const auto km0Before = kernelIpv4("km0");
    const auto nm1Before = kernelIpv4("nm1");
    const auto resolverBefore = resolverFile();
    sh("ip -n peer link set p0 down");
    auto script = std::string(kStaticKm0) + kStaticNm1 +
                  "pushd interface ip\nset address name=\"nm0\" source=dhcp\npopd\n";
    if (!c.resolverIsNetworkManagers) {
      // nm1's servers go to its connection, km0's to the file.
      script += "pushd interface ip\nset dns name=\"km0\" source=static addr=192.0.2.77\npopd\n";
    }
    const auto run = netsh("exec " + scriptFile(script));
    sh("ip -n peer link set p0 up");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("\"nm0\""), std::string::npos) << run.err;
    EXPECT_TRUE(
        run.err.ends_with("netsh: nothing was changed: the interfaces were put back as "
                          "they were\n"))
        << run.err;
    EXPECT_EQ(kernelIpv4("km0"), km0Before);
    EXPECT_EQ(kernelIpv4("nm1"), nm1Before);
    EXPECT_EQ(resolverFile(), resolverBefore);
    sh("rm -f /etc/NetworkManager/conf.d/90-dns-none.conf && nmcli general reload conf");
    TearDown();
  }
}

// The kernel's DHCP: an interface that a client holds is dumped as DHCP's, a static switch of
// it is warned about, and source=dhcp without a lease says what is missing.
TEST_F(NetworkManagerTest, KernelPathIsHonestAboutDhcp) {
  // An address with a lifetime and a gateway through its subnet: what a DHCP client leaves.
  sh("ip link set km0 up && ip addr add 10.79.0.7/24 dev km0 valid_lft 300 preferred_lft 300 && "
     "ip route add default via 10.79.0.1 dev km0 metric 1000");
  const auto dump = netsh("interface ip dump");
  EXPECT_NE(dump.out.find("set address name=\"km0\" source=dhcp\n"
                          "set subinterface interface=\"km0\" mtu=1500\n"
                          "set dns name=\"km0\" source=dhcp register=PRIMARY\n"),
            std::string::npos)
      << dump.out;
  EXPECT_EQ(dump.out.find("gateway=10.79.0.1"), std::string::npos) << dump.out;

  const auto run = netsh("exec " + scriptFile(kStaticKm0));
  EXPECT_EQ(run.status, 0) << run.err;
  // The lease counts down while the test runs.
  EXPECT_EQ(std::regex_replace(run.err, std::regex("has [0-9]+ s left"), "has N s left"),
            "netsh: warning: \"km0\" is set static over the DHCP lease 10.79.0.7: a DHCP client "
            "holds it and may take it back when it renews (the lease has N s left): stop that "
            "client for a lasting static configuration\n");

  sh("ip addr flush dev km0");
  const auto refused = netsh(
      "exec " + scriptFile("pushd interface ip\nset address name=\"km0\" source=dhcp\npopd\n"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find(
                "\"km0\" is set to source=dhcp but holds no DHCP lease (no IPv4 address with a "
                "lease lifetime), and netsh runs no DHCP client: start one on it, or let "
                "NetworkManager manage it\n"),
            std::string::npos)
      << refused.err;
}

// The nm1 part of a netsh dump: from its heading to the next interface's or the end of its
// context, in both contexts.
std::string nm1Lines(const std::string& dump) {
  std::string lines;
  bool in = false;
  std::istringstream text(dump);
  for (std::string line; std::getline(text, line);) {
    if (line.starts_with("# Interface IP")) in = line.ends_with("\"nm1\"");
    if (line == "popd") in = false;
    if (in && !line.empty() && !line.starts_with("#")) lines += line + "\n";
  }
  return lines;
}

// Everything of an interface that NetworkManager 1.42 can hold goes through it and back: exec
// applies it to the connection, the dump reads it as the script says it, and the dump applied
// again changes nothing. Each case gives nm1 another address, so that the switch is one.
TEST_F(NetworkManagerTest, RoundTripsWhatTheConnectionCanHold) {
  struct Case {
    const char* name;
    const char* ipv4;  // lines of "interface ip" after the address
    const char* ipv6;  // lines of "interface ipv6"
    const char* fields;
    const char* connection;       // nmcli -g FIELDS connection show nm1
    const char* typed = nullptr;  // an "ip route" of typed routes: some, all of the universe
  };
  const Case cases[] = {
      {"route tables, types and limits",
       "add route prefix=10.50.0.0/16 interface=\"nm1\" nexthop=10.78.0.2 metric=20 table=100\n"
       "add route prefix=10.51.0.0/16 interface=\"nm1\" metric=30 type=blackhole\n"
       "add route prefix=10.52.0.0/16 interface=\"nm1\" metric=31 type=unreachable table=100\n"
       "add route prefix=10.54.0.0/16 interface=\"nm1\" metric=33 type=throw table=100\n"
       "add route prefix=10.53.0.0/16 interface=\"nm1\" nexthop=10.78.0.3 metric=32 tos=16 "
       "mtu=1300 advmss=1200 initcwnd=10\n",
       "set interface interface=\"nm1\" ipv6=disabled\n"
       "add route prefix=2001:db8:99::/48 interface=\"nm1\" metric=60 type=prohibit\n",
       "ipv4.routes,ipv6.routes",
       // The kernel path's scope of a typed route (NetworkManager would give it the link's).
       "10.50.0.0/16 10.78.0.2 20 table=100, 10.51.0.0/16 30 scope=0 type=blackhole, "
       "10.52.0.0/16 31 scope=0 table=100 type=unreachable, 10.54.0.0/16 33 scope=0 table=100 "
       "type=throw, 10.53.0.0/16 10.78.0.3 32 advmss=1200 initcwnd=10 mtu=1300 tos=16\n"
       "2001\\:db8\\:99\\:\\:/48 60 type=prohibit\n",
       "ip -4 route show table 100 type throw"},
      {"routing rules",
       "add rule interface=\"nm1\" priority=100 from=10.78.0.0/24 table=100\n"
       "add rule interface=\"nm1\" priority=101 to=10.5.0.0/16 iif=\"nm0\" "
       "fwmark=16/255 tos=16 action=prohibit\n"
       "add rule interface=\"nm1\" priority=103 not=yes from=10.78.0.0/24 table=101\n",
       "set interface interface=\"nm1\" routerdiscovery=disabled\n"
       "add address interface=\"nm1\" address=2001:db8:78::10/64\n"
       "add rule interface=\"nm1\" priority=102 from=2001:db8:78::/64 oif=\"nm1\" table=200\n",
       "ipv4.routing-rules,ipv6.method,ipv6.routing-rules",
       "priority 100 from 10.78.0.0/24 table 100, priority 101 to 10.5.0.0/16 "
       "tos 0x10 fwmark 0x10/0xff iif nm0 type prohibit, priority 103 not from 10.78.0.0/24 "
       "table 101\n"
       "manual\n"
       "priority 102 from 2001\\:db8\\:78\\:\\:/64 oif nm1 table 200\n"},
      {"router discovery off without an address", "",
       "set interface interface=\"nm1\" routerdiscovery=disabled\n", "ipv6.method", "link-local\n"},
      {"router discovery on", "", "set interface interface=\"nm1\" routerdiscovery=enabled\n",
       "ipv6.method", "auto\n"},
      {"search domains, options and the MTU",
       "set subinterface interface=\"nm1\" mtu=1400\n"
       "set dns name=\"nm1\" source=static addr=192.0.2.1 register=PRIMARY "
       "search=a.example,b.example options=edns0,ndots:2\n",
       "set interface interface=\"nm1\" ipv6=disabled\n",
       "ipv4.dns-search,ipv4.dns-options,802-3-ethernet.mtu,ipv6.method",
       "a.example,b.example\nedns0,ndots\\:2\n1400\ndisabled\n"},
  };
  // A rule that selects by firewall mark is a program's unless the interfaces file says so.
  const auto rules = scriptFile("include rule 101\n");
  ASSERT_EQ(setenv("NETSH_INTERFACES", rules.c_str(), 1), 0);
  struct Unset {
    ~Unset() { unsetenv("NETSH_INTERFACES"); }
  } unset;
  int host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool dnsGiven = std::string_view(c.ipv4).find("set dns") != std::string_view::npos;
    const std::string script =
        "pushd interface ip\n"
        "set address name=\"nm1\" source=static addr=10.78.0." +
        std::to_string(++host) +
        " mask=255.255.255.0\n"
        "set address name=\"nm1\" gateway=10.78.0.1 gwmetric=7\n" +
        std::string(c.ipv4) +
        (dnsGiven ? "" : "set dns name=\"nm1\" source=static addr=192.0.2.1 register=PRIMARY\n") +
        "popd\npushd interface ipv6\n" + c.ipv6 + "popd\n";
    const auto run = netsh("exec " + scriptFile(script));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sh(std::string("nmcli -g ") + c.fields + " connection show nm1"), c.connection);
    if (c.typed) {
      const auto routes = sh(c.typed);
      EXPECT_NE(routes, "");
      EXPECT_EQ(routes.find("scope"), std::string::npos) << routes;
    }
    // The dump says what the script says, line by line, and no machine-wide route or rule
    // beside it: those the connection holds are its own.
    const auto dump = netsh("interface ip dump");
    ASSERT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(nm1Lines(dump.out), nm1Lines(netsh::formatDump(configOf(script)))) << dump.out;
    EXPECT_EQ(dump.out.find("# Routes through no interface"), std::string::npos) << dump.out;
    EXPECT_EQ(dump.out.find("\n# the "), std::string::npos) << dump.out;
    const auto again = netsh("exec " + scriptFile(dump.out));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find("nothing to change"), std::string::npos) << again.err;
  }
  // What the script set is in the kernel too: the typed routes, the table, the rules, the MTU.
  EXPECT_NE(sh("ip -o link show nm1").find(" mtu 1400 "), std::string::npos);
}

// What NetworkManager 1.42 has no setting for is refused before anything changes, each line
// named: address flags, multipath routes, an IPv6 route's preference or type of service, IPv6
// addresses where IPv6 is off, search domains where no family is configured.
TEST_F(NetworkManagerTest, RefusesWhatTheConnectionCannotHold) {
  const std::string script =
      "pushd interface ip\n"
      "set address name=\"nm1\" source=static addr=10.78.0.10 mask=255.255.255.0 "
      "noprefixroute=yes\n"
      "add address name=\"nm1\" addr=10.78.0.11 mask=255.255.255.0 label=\"nm1:1\"\n"
      "add route prefix=10.60.0.0/16 interface=\"nm1\" nexthop=10.78.0.5 weight=1 "
      "nexthop=10.78.0.6 weight=2\n"
      "popd\n"
      "pushd interface ipv6\n"
      "set interface interface=\"nm1\" ipv6=disabled\n"
      "add address interface=\"nm1\" address=2001:db8:78::10/64\n"
      "add route prefix=2001:db8:5::/48 interface=\"nm1\" nexthop=2001:db8:78::5 pref=high\n"
      "popd\n"
      "pushd interface ip\n"
      "set address name=\"nm0\" source=static addr=none\n"
      "set dns name=\"nm0\" source=static addr=none search=a.example\n"
      "popd\n"
      "pushd interface ipv6\n"
      "set interface interface=\"nm0\" ipv6=disabled\n"
      "popd\n";
  const auto settingsBefore = connectionSettings("nm1");
  const auto before = kernelIpv4("nm1");
  const auto file = scriptFile(script);
  const auto run = netsh("exec " + file);
  EXPECT_EQ(run.status, 1);
  const std::string nm1 = " (\"nm1\")";
  // noprefixroute=yes is how NetworkManager sets every address: not refused.
  EXPECT_EQ(run.err,
            file + ":3: NetworkManager 1.42 cannot hold label=nm1:1 of the address 10.78.0.11/24" +
                nm1 + ": it has no setting for that\n" + file +
                ":4: NetworkManager 1.42 cannot hold several nexthops (a multipath route) of "
                "the route 10.60.0.0/16" +
                nm1 + "\n" + file +
                ":8: IPv6 is disabled on \"nm1\" (ipv6=disabled), which then holds no IPv6 "
                "address\n" +
                file +
                ":9: NetworkManager 1.42 cannot hold the preference pref=high of the route "
                "2001:db8:5::/48" +
                nm1 + "\n" + file +
                ":13: NetworkManager holds search domains and resolver options (search=, "
                "options=) only for IPv4 or IPv6 that is configured, and \"nm0\" has neither\n");
  EXPECT_EQ(connectionSettings("nm1"), settingsBefore);
  EXPECT_EQ(kernelIpv4("nm1"), before);
  EXPECT_EQ(sh("nmcli -g GENERAL.CONNECTION device show nm0"), "\n");
}

// The machine's rules and routes through no interface that a script writes go to the managed
// interface with the IPv4 default route of the lowest metric; what the machine held before
// stays the machine's. The connection then holds them, and the dump lists them under it.
TEST_F(NetworkManagerTest, MovesTheMachinesRulesToAManagedInterface) {
  // One client of NetworkManager at a time: each runs on its own thread-default main context.
  backend_.reset();
  std::string error;
  auto split = netsh::nm::Split::of({"nm0", "nm1", "km0"}, &error);
  ASSERT_TRUE(split.reachable()) << error;
  auto config = configOf(
      "pushd interface ip\n"
      "set address name=\"nm0\" source=static addr=10.77.0.20 mask=255.255.255.0 "
      "gateway=10.77.0.1 gwmetric=9\n"
      "set address name=\"km0\" source=static addr=10.79.0.5 mask=255.255.255.0 "
      "gateway=10.79.0.1 gwmetric=1\n"
      "set address name=\"nm1\" source=static addr=10.78.0.10 mask=255.255.255.0 "
      "gateway=10.78.0.1 gwmetric=7\n"
      "add route prefix=10.51.0.0/16 metric=30 type=blackhole\n"
      "add rule priority=100 from=10.78.0.0/24 table=100\n"
      "popd\n");
  netsh::Rule held;  // read from the machine: no line
  held.priority = 300;
  held.table = 300;
  config.rules.push_back(held);
  EXPECT_EQ(netsh::nm::moveMachineWideToManaged(config, split), "nm1");
  const auto* nm1 = config.find("nm1");
  ASSERT_EQ(nm1->rules.size(), 1u);
  EXPECT_EQ(nm1->rules.front().priority, 100u);
  EXPECT_EQ(nm1->routes.back().type, netsh::RouteType::Blackhole);
  EXPECT_TRUE(config.find("nm0")->rules.empty());
  EXPECT_TRUE(config.routes.empty());
  ASSERT_EQ(config.rules.size(), 1u);
  EXPECT_EQ(config.rules.front().priority, 300u);
  EXPECT_EQ(netsh::nm::moveMachineWideToManaged(config, split), std::nullopt);

  std::vector<netsh::InterfaceConfig> managed{*nm1};
  const auto outcome = split.daemon().apply(managed, 30, {});
  split.daemon().keep();
  split = {};
  reconnect();
  ASSERT_EQ(outcome.status, Outcome::Status::Applied) << outcome.message;
  EXPECT_EQ(sh("ip rule show priority 100"), "100:\tfrom 10.78.0.0/24 lookup 100 proto static\n");
  const auto dump = netsh("interface ip dump");
  EXPECT_NE(dump.out.find("add route prefix=10.51.0.0/16 interface=\"nm1\" metric=30 "
                          "type=blackhole\nadd rule interface=\"nm1\" priority=100 "
                          "from=10.78.0.0/24 table=100\n"),
            std::string::npos)
      << dump.out;
  EXPECT_EQ(dump.out.find("# Routes through no interface"), std::string::npos) << dump.out;
}

// The laptop with wg-quick's and tailscale's rules and tables up (tun devices held open carry
// them): exec of its dump changes nothing in the kernel and writes no rule into any keyfile;
// an older dump that lists one of their rules and routes is applied without it, and nothing
// of theirs goes into a connection.
TEST_F(NetworkManagerTest, LeavesTheTunnelsRulesAndTablesAlone) {
  const auto holder = scriptFile(
      "import fcntl, os, struct, sys, time\n"
      "fds = []\n"
      "for name in sys.argv[1:]:\n"
      "    fd = os.open('/dev/net/tun', os.O_RDWR)\n"
      "    fcntl.ioctl(fd, 0x400454ca, struct.pack('16sH', name.encode(), 0x0001 | 0x1000))\n"
      "    fds.append(fd)\n"
      "print('ready', flush=True)\n"
      "time.sleep(3600)\n");
  const auto ready = scratch() / "nm-tun-ready";
  std::filesystem::remove(ready);
  auto pid = sh("setsid python3 " + holder + " wg0 tailscale0 >" + ready.string() +
                " 2>&1 </dev/null & echo $!");
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  for (int i = 0; i < 200 && sh("cat " + ready.string()).find("ready") == std::string::npos; ++i)
    usleep(50000);
  ASSERT_NE(sh("cat " + ready.string()).find("ready"), std::string::npos) << "no tun devices";
  // The namespace outlives the test: what the tunnels made goes with them, failed or not.
  struct Cleanup {
    std::string pid;
    ~Cleanup() {
      sh("kill " + pid +
         "; for f in -4 -6; do for p in 5210 5230 5250 5270; do "
         "ip $f rule del pref $p; done; ip $f rule del table 51820; "
         "ip $f rule del table main suppress_prefixlength 0; ip $f route flush table 52; "
         "ip $f route flush table 51820; done >/dev/null 2>&1");
    }
  } cleanup{pid};
  int status = 0;
  sh("ip link set wg0 up && ip link set tailscale0 up && "
     "ip -4 route add 0.0.0.0/0 dev wg0 table 51820 && "
     "ip -4 rule add not fwmark 51820 table 51820 && "
     "ip -4 rule add table main suppress_prefixlength 0 && "
     "ip -6 route add ::/0 dev wg0 table 51820 && "
     "ip -6 rule add not fwmark 51820 table 51820 && "
     "ip -6 rule add table main suppress_prefixlength 0 && "
     "for f in -4 -6; do ip $f rule add pref 5210 fwmark 0x80000/0xff0000 table main && "
     "ip $f rule add pref 5230 fwmark 0x80000/0xff0000 table default && "
     "ip $f rule add pref 5250 fwmark 0x80000/0xff0000 type unreachable && "
     "ip $f rule add pref 5270 table 52 || exit 1; done && "
     "ip route add 100.64.0.0/10 dev tailscale0 table 52 && "
     "ip route add 100.100.100.100 dev tailscale0 table 52 && "
     "ip route add throw 127.0.0.0/8 table 52 && "
     "ip -6 route add fd7a:115c:a1e0::/48 dev tailscale0 table 52",
     &status);
  ASSERT_EQ(status, 0);
  const auto kernel = [] {
    return sh(
        "ip -d -j rule; ip -6 -d -j rule; ip -d -j route show table all | "
        "sed 's/\"expires\":[0-9]*,//g'; ip -6 -d -j route show table 51820; "
        "ip -6 -d -j route show table 52");
  };
  const auto keyfiles = [] {
    return sh("cat /etc/NetworkManager/system-connections/* 2>/dev/null");
  };
  // nm1 static first, so that its connection is one netsh wrote.
  ASSERT_EQ(apply(kStaticNm1).status, Outcome::Status::Applied);
  const auto dumped = netsh("interface ip dump");
  ASSERT_EQ(dumped.status, 0) << dumped.err;
  EXPECT_NE(dumped.out.find("# Left alone, other programs' rules and routes: table 52 (routes "
                            "through \"tailscale0\"), table 51820 (routes through \"wg0\")"),
            std::string::npos)
      << dumped.out;
  const auto before = kernel();
  const auto keyfilesBefore = keyfiles();
  const auto fresh = scriptFile(dumped.out);
  auto run = netsh("exec " + fresh);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("nothing to change"), std::string::npos) << run.err;
  EXPECT_EQ(kernel(), before);
  EXPECT_EQ(keyfiles(), keyfilesBefore);

  const auto older = scriptFile(dumped.out +
                                "pushd interface ip\n"
                                "add rule priority=5270 table=52\n"
                                "add rule priority=5210 fwmark=524288/16711680 table=254\n"
                                "add route prefix=127.0.0.0/8 type=throw table=52\n"
                                "popd\n");
  run = netsh("exec " + older);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("lists rules and routes that other programs own, left alone: rule 5270 "
                         "(looks up table 52, whose routes go through \"tailscale0\"), rule "
                         "5210 (selects by firewall mark), throw 127.0.0.0/8 table 52"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.err.find("go to the connection of"), std::string::npos) << run.err;
  EXPECT_EQ(kernel(), before);
  EXPECT_EQ(keyfiles(), keyfilesBefore);
  EXPECT_EQ(keyfiles().find("routing-rule"), std::string::npos) << keyfiles();
  EXPECT_NE(sh("ip route get 8.8.8.8").find("dev wg0 table 51820"), std::string::npos);
}

// The address and routes that router advertisements gave an interface are there when a switch
// that keeps router discovery on returns: NetworkManager 1.42 turns the link's IPv6 off and on
// in any reapply that changes IP settings, and puts them back; exec waits until they are held
// again (not for their duplicate address detection, which ends by itself), and reapplies rather
// than activating again (which would wait for the next advertisement).
TEST_F(NetworkManagerTest, KeepsWhatRouterAdvertisementsGaveThroughASwitch) {
  const char* dhcp =
      "pushd interface ip\nset address name=\"nm1\" source=dhcp\n"
      "set dns name=\"nm1\" source=dhcp register=PRIMARY\npopd\n"
      "pushd interface ipv6\nset interface interface=\"nm1\" routerdiscovery=enabled\npopd\n";
  // Through the daemon: nm1 already takes DHCP, and the shell's plan looks at addresses and
  // routes only.
  const auto first = apply(dhcp);
  ASSERT_EQ(first.status, Outcome::Status::Applied) << first.message;
  const std::string slaac =
      "ip -6 -o addr show dev nm1 scope global | grep -v tentative | awk '{print $4}'";
  sh("for i in $(seq 300); do [ -n \"$(" + slaac + ")\" ] && break; sleep 0.1; done");
  const auto address = sh(slaac);
  ASSERT_NE(address.find("2001:db8:78:"), std::string::npos) << sh("ip -6 addr show dev nm1");
  const auto active = sh("nmcli -g GENERAL.CON-PATH device show nm1");

  const char* stat1c =
      "pushd interface ip\n"
      "set address name=\"nm1\" source=static addr=10.78.0.20 mask=255.255.255.0 "
      "gateway=10.78.0.1 gwmetric=7\n"
      "set dns name=\"nm1\" source=static addr=192.0.2.1 register=PRIMARY search=a.example\n"
      "popd\n"
      "pushd interface ipv6\nset interface interface=\"nm1\" routerdiscovery=enabled\npopd\n";
  const auto run = netsh("exec " + scriptFile(stat1c));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto after = sh("ip -6 -o addr show dev nm1 scope global");
  // Held at once, perhaps still tentative.
  EXPECT_NE(after.find(address.substr(0, address.size() - 1) + " scope global"), std::string::npos)
      << after;
  EXPECT_NE(sh("ip -6 route show dev nm1 default").find("proto ra"), std::string::npos)
      << sh("ip -6 route show dev nm1");
  EXPECT_NE(sh("ip -6 route show dev nm1").find("2001:db8:78::/64 proto ra"), std::string::npos);
  EXPECT_EQ(sh("nmcli -g GENERAL.CON-PATH device show nm1"), active);
  EXPECT_NE(kernelIpv4("nm1").find("10.78.0.20/24"), std::string::npos);
  // Usable again by itself, once its duplicate address detection is over.
  sh("for i in $(seq 300); do [ -n \"$(" + slaac + ")\" ] && break; sleep 0.1; done");
  EXPECT_EQ(sh(slaac), address);
}

// A dump taken on the kernel path while NetworkManager was stopped (the kernel holds its
// addresses as it sets them, with noprefixroute, beside its own subnet routes) applies once it
// runs again, and gives the interface what it had.
TEST_F(NetworkManagerTest, ADumpTakenWhileItWasStoppedAppliesUnderIt) {
  const auto outcome = apply(
      "pushd interface ip\n"
      "set address name=\"nm1\" source=static addr=10.78.0.20 mask=255.255.255.0 "
      "gateway=10.78.0.1 gwmetric=7\n"
      "add address name=\"nm1\" addr=10.78.0.21 mask=255.255.255.0\n"
      "set dns name=\"nm1\" source=static addr=192.0.2.1 register=PRIMARY\npopd\n");
  ASSERT_EQ(outcome.status, Outcome::Status::Applied) << outcome.message;
  const auto before = kernelIpv4("nm1");
  sh("\"$NM_TEST_HARNESS\" stop-nm");
  const auto dump = netsh("interface ip dump");
  ASSERT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(nm1Lines(dump.out).find("addr=10.78.0.20 mask=255.255.255.0 noprefixroute=yes"),
            std::string::npos)
      << dump.out;
  sh("\"$NM_TEST_HARNESS\" start-nm");
  reconnect();
  // Something else first, so that the dump has something to change.
  ASSERT_EQ(apply(kDhcpNm1).status, Outcome::Status::Applied);
  const auto run = netsh("exec " + scriptFile(dump.out));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(kernelIpv4("nm1"), before);
  EXPECT_EQ(sh("nmcli -g ipv4.method,ipv4.addresses connection show nm1"),
            "manual\n10.78.0.20/24, 10.78.0.21/24\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--apply-as-user") {
    return applyAsUserChild(argv[2], argv[3]);
  }
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(scratch(), ignored);
  return status;
}

// exec --try through NetworkManager, as root (checkpoints allowed): "yes" keeps; no answer puts
// everything back; and once applied, a netsh that is killed outright still gets its change
// undone, by NetworkManager's own checkpoint timer (1 s of trial + 10 s).
TEST_F(NetworkManagerTest, ATrialComesBackEvenWhenNetshIsKilled) {
  ASSERT_EQ(apply(kStaticNm1).status, Outcome::Status::Applied);
  const auto before = kernelIpv4("nm1");
  const auto settingsBefore = connectionSettings("nm1");
  const auto script = scriptFile(kDhcpNm1);
  const auto dir = scratch();
  const auto out = (dir / "nm-trial-out.txt").string();
  const std::string trial = std::string(NETSH_BINARY) + " exec --try ";

  int status = -1;
  sh(trial + "20 " + script + " < /dev/null > " + out, &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(sh("cat " + out).find("(NetworkManager holds the way back)\nreverted: the input ended"),
            std::string::npos)
      << sh("cat " + out);
  EXPECT_EQ(connectionSettings("nm1"), settingsBefore);
  EXPECT_EQ(kernelIpv4("nm1"), before);

  // Killed once applied: nobody but NetworkManager is left to put it back.
  const auto said = startTrial(script, 1);
  killTrial();
  ASSERT_NE(said.find("applied"), std::string::npos) << said;
  EXPECT_NE(connectionSettings("nm1"), settingsBefore) << "the trial did not change anything";
  sh("for i in $(seq 200); do [ \"$(nmcli -g ipv4.method connection show nm1)\" = manual ] && "
     "break; sleep 0.1; done; sleep 2");
  EXPECT_EQ(connectionSettings("nm1"), settingsBefore);
  EXPECT_EQ(kernelIpv4("nm1"), before);

  sh("echo yes | " + trial + "20 " + script + " > " + out, &status);
  EXPECT_EQ(status, 0) << sh("cat " + out);
  EXPECT_NE(connectionSettings("nm1"), settingsBefore);
  EXPECT_EQ(sh("nmcli -g ipv4.method connection show nm1"), "auto\n");

  // A trial that changes nothing has no way back for anyone to hold.
  sh(trial + "2 " + script + " < /dev/null > " + out, &status);
  EXPECT_EQ(sh("cat " + out).find("holds the way back"), std::string::npos) << sh("cat " + out);
}

namespace {

// A trial that a killed netsh left behind is put back before the next switch is planned, so that
// its checkpoint cannot roll back later over a switch that was kept: the next trial's "kept"
// and an ordinary exec both hold, and no checkpoint is left to undo them.
TEST_F(NetworkManagerTest, ALeftTrialIsPutBackBeforeTheNextSwitch) {
  struct Case {
    const char* name;
    std::string command;  // before the script's file
    const char* out;      // what it says on standard output
  };
  const Case cases[] = {
      {"a trial answered yes", std::string("echo yes | ") + NETSH_BINARY + " exec --try 20 ",
       "kept"},
      {"an ordinary exec", std::string(NETSH_BINARY) + " exec ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(apply(kStaticNm1).status, Outcome::Status::Applied);
    const auto settingsBefore = connectionSettings("nm1");
    const auto said = startTrial(scriptFile(kDhcpNm1), 20);
    killTrial();
    ASSERT_NE(said.find("(NetworkManager holds the way back)"), std::string::npos) << said;
    ASSERT_NE(checkpoints(), "") << "the killed trial left no checkpoint";
    EXPECT_NE(sh("ls /run/lanvane"), "");

    const auto err = scratch() / "nm-next-err.txt";
    int status = -1;
    const auto out = sh(c.command + scriptFile(kOtherStaticNm1) + " 2>" + err.string(), &status);
    EXPECT_EQ(status, 0) << out << sh("cat " + err.string());
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(sh("cat " + err.string())
                  .find("netsh: the trial on \"nm1\" that a killed netsh left unanswered was put "
                        "back first, through NetworkManager's checkpoint of it\n"),
              std::string::npos)
        << sh("cat " + err.string());
    // The switch holds, and nothing is left that could put anything back later.
    EXPECT_EQ(sh("nmcli -g ipv4.addresses connection show nm1"), "10.78.0.30/24\n");
    EXPECT_EQ(checkpoints(), "");
    EXPECT_EQ(sh("ls /run/lanvane | grep nm-checkpoint"), "");
    EXPECT_NE(connectionSettings("nm1"), settingsBefore);
    TearDown();
    reconnect();
  }
}

// A checkpoint of an interface to switch that netsh did not leave behind is not netsh's to end:
// another program's (made over D-Bus), or a trial of another netsh that still waits for its
// answer. The switch is refused before anything changes, the checkpoint kept; an interface it
// does not cover switches as ever.
TEST_F(NetworkManagerTest, AnotherCheckpointOfTheInterfaceIsLeftAlone) {
  struct Case {
    const char* name;
    bool trial;  // a netsh trial, else a checkpoint made over D-Bus
    const char* refusal;
  };
  const Case cases[] = {
      {"another program's", false, "that another program made; it puts \"nm1\" back in "},
      {"a trial under way", true, "another netsh is trying a switch of \"nm1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string made;
    if (c.trial) {
      // nm1 starts on DHCP: the trial makes it static.
      const auto said = startTrial(scriptFile(kStaticNm1), 60);
      ASSERT_NE(said.find("(NetworkManager holds the way back)"), std::string::npos) << said;
    } else {
      made = sh(
          "dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager "
          "/org/freedesktop/NetworkManager org.freedesktop.NetworkManager.CheckpointCreate "
          "array:objpath:$(dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager "
          "/org/freedesktop/NetworkManager org.freedesktop.NetworkManager.GetDeviceByIpIface "
          "string:nm1 | grep -o '/org[^\"]*') uint32:120 uint32:0 | grep -o '/org[^\"]*'");
      ASSERT_NE(made, "");
    }
    const auto held = checkpoints();
    const auto settingsBefore = connectionSettings("nm1");
    const auto run = netsh("exec " + scriptFile(kOtherStaticNm1));
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("\nnetsh: nothing was changed\n")) << run.err;
    EXPECT_EQ(connectionSettings("nm1"), settingsBefore);
    EXPECT_EQ(checkpoints(), held);
    // nm0 is not covered.
    const auto nm0 = netsh("exec " + scriptFile("pushd interface ip\nset address name=\"nm0\" "
                                                "source=static addr=10.77.0.20 "
                                                "mask=255.255.255.0\npopd\n"));
    EXPECT_EQ(nm0.status, 0) << nm0.err;
    if (c.trial) {
      endTrialInput();
    } else {
      sh("dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager "
         "/org/freedesktop/NetworkManager org.freedesktop.NetworkManager.CheckpointRollback "
         "objpath:" +
         made.substr(0, made.size() - 1));
    }
    sh("for i in $(seq 300); do [ -z \"$(" +
       std::string(
           "dbus-send --system --print-reply --dest=org.freedesktop.NetworkManager "
           "/org/freedesktop/NetworkManager org.freedesktop.DBus.Properties.Get "
           "string:org.freedesktop.NetworkManager string:Checkpoints | grep -o Checkpoint/") +
       ")\" ] && break; sleep 0.1; done");
    TearDown();
    reconnect();
  }
}

// ipv6.ignore-auto-dns changes only where the script speaks of IPv6 (a dump of a connection with
// IPv6 always does); where the connection uses IPv6's offered servers beside static ones, the
// dump says so.
TEST_F(NetworkManagerTest, ChangesIpv6OfferedDnsOnlyWhereTheScriptSaysSo) {
  struct Case {
    const char* name;
    const char* before;  // ipv6.ignore-auto-dns before
    const char* ipv6;    // the script's "interface ipv6" lines
    const char* after;
    bool noted;  // the dump says that IPv6's offered servers are used
  };
  const Case cases[] = {
      {"IPv4 alone keeps yes", "yes", "", "yes\n", false},
      {"IPv4 alone keeps no", "no", "", "no\n", true},
      {"IPv6 said, static servers", "no",
       "set interface interface=\"nm1\" routerdiscovery=enabled\n", "yes\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sh(std::string("nmcli connection modify nm1 ipv6.method auto ipv6.ignore-auto-dns ") +
       c.before + " && nmcli device reapply nm1 >/dev/null");
    const std::string script =
        "pushd interface ip\n"
        "set address name=\"nm1\" source=static addr=10.78.0.40 mask=255.255.255.0\n"
        "set dns name=\"nm1\" source=static addr=192.0.2.1 register=PRIMARY\n"
        "popd\n" +
        (*c.ipv6 ? std::string("pushd interface ipv6\n") + c.ipv6 + "popd\n" : std::string());
    const auto run = netsh("exec " + scriptFile(script));
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sh("nmcli -g ipv6.ignore-auto-dns connection show nm1"), c.after);
    const auto dump = netsh("interface ip dump").out;
    EXPECT_EQ(dump.find("# the DNS servers that router advertisements or DHCPv6 offer are used "
                        "after these (ipv6.ignore-auto-dns no)\n") != std::string::npos,
              c.noted)
        << dump;
    TearDown();
  }
}

// A switch that fails is put back, and the message says only what is back: what router
// advertisements gave the interface returns with its previous settings (at once after a
// reapply; after a new activation, once the router answers), and where the router stays silent
// that is said, not "put back as they were".
TEST_F(NetworkManagerTest, APutBackSaysWhatRouterAdvertisementsHaveNotGivenBackYet) {
  struct Case {
    const char* name;
    bool asUser;        // snapshots (reapply), else the checkpoint (a new activation)
    bool routerSilent;  // the DHCP and RA server stopped, else nm0's cable pulled
  };
  const Case cases[] = {
      {"checkpoint, the router answers", false, false},
      {"snapshots, the router answers", true, false},
      {"checkpoint, the router is silent", false, true},
  };
  const char* withRouterDiscovery =
      "pushd interface ip\n"
      "set address name=\"nm1\" source=static addr=10.78.0.20 mask=255.255.255.0 "
      "gateway=10.78.0.1 gwmetric=7\n"
      "set dns name=\"nm1\" source=static addr=192.0.2.1 register=PRIMARY\n"
      "popd\n"
      "pushd interface ipv6\nset interface interface=\"nm1\" routerdiscovery=enabled\npopd\n";
  const std::string slaac =
      "ip -6 -o addr show dev nm1 scope global | grep -v tentative | awk '{print $4}'";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(apply(withRouterDiscovery).status, Outcome::Status::Applied);
    sh("for i in $(seq 300); do [ -n \"$(" + slaac + ")\" ] && break; sleep 0.1; done");
    const auto address = sh(slaac);
    ASSERT_NE(address, "");
    sh(c.routerSilent ? "\"$NM_TEST_HARNESS\" stop-dhcp" : "ip -n peer link set p0 down");
    const auto script = std::string(kOtherStaticNm1)
                            .replace(std::string(kOtherStaticNm1).find("ipv6=disabled"), 13,
                                     "routerdiscovery=enabled") +
                        "pushd interface ip\nset address name=\"nm0\" source=dhcp\npopd\n";
    Outcome::Status status;
    std::string notBack;
    if (c.asUser) {
      setRules(true);
      const auto outcome = applyAsUser(script, 5);
      ASSERT_NE(outcome.status, -1) << outcome.message;
      status = static_cast<Outcome::Status>(outcome.status);
      const auto line = outcome.message.find('\n');
      if (line != std::string::npos) notBack = outcome.message.substr(line + 1);
    } else {
      const auto outcome = backend_->apply(configOf(script).interfaces, 5, {});
      status = outcome.status;
      for (const auto& item : outcome.notPutBack) notBack += item + "\n";
    }
    const auto held = sh("ip -6 -o addr show dev nm1 scope global | awk '{print $4}'");
    const auto routes = sh("ip -6 route show dev nm1 proto ra");
    sh(c.routerSilent ? "\"$NM_TEST_HARNESS\" start-dhcp" : "ip -n peer link set p0 up");
    EXPECT_EQ(status, Outcome::Status::Failed);
    EXPECT_EQ(sh("nmcli -g ipv4.addresses connection show nm1"), "10.78.0.20/24\n");
    if (c.routerSilent) {
      EXPECT_NE(notBack.find("\"nm1\" has its previous settings back, but not yet what router "
                             "advertisements or DHCPv6 gave it ("),
                std::string::npos)
          << notBack << held << routes;
    } else {
      EXPECT_EQ(notBack, "");
      EXPECT_EQ(held, address);
      EXPECT_NE(routes.find("default via fe80::"), std::string::npos) << routes;
    }
    TearDown();
    reconnect();
  }
}

}  // namespace
