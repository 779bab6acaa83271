// SPDX-License-Identifier: GPL-3.0-or-later
// The network shell against the real kernel. Every test first moves this process into a new,
// empty network namespace (as "unshare -n" does) and builds its veth pairs there, so nothing
// reaches the machine's own network; the resolver file is a scratch copy (NETSH_RESOLV_CONF), or
// /etc seen through an overlay in a private mount namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>

#include "Privilege.h"
#include "Resolver.h"
#include "platform/Files.h"

namespace {

const char* const kResolver =
    "# made by hand\nsearch lan.example\nnameserver 192.0.2.53\noptions ndots:2\n"
    "nameserver 2001:db8::53\n";

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Counts the address and route notifications that the kernel sends from its creation on.
class ChangeMonitor {
 public:
  ChangeMonitor() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups =
        RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~ChangeMonitor() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Waits up to `ms` for the next notification; false on time-out.
  bool waitForChange(int ms) {
    pollfd ready{fd_, POLLIN, 0};
    return poll(&ready, 1, ms) == 1;
  }
  int changes() {
    int count = 0;
    char buffer[16384];
    for (;;) {
      auto n = static_cast<int>(recv(fd_, buffer, sizeof buffer, 0));
      if (n <= 0) break;
      for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, n);
           header = NLMSG_NEXT(header, n)) {
        ++count;
      }
    }
    return count;
  }

 private:
  int fd_ = -1;
};

class NetshKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to make a private network namespace (unshare -n); skipped";
    }
    if (unshare(CLONE_NEWNET) != 0) {
      GTEST_SKIP() << "cannot make a private network namespace (unshare -n): "
                   << std::strerror(errno) << "; skipped";
    }
    char pattern[] = "/tmp/netsh-kernel-XXXXXX";
    ASSERT_TRUE(mkdtemp(pattern));
    dir_ = pattern;
    resolver_ = dir_ + "/resolv.conf";
    std::ofstream(resolver_) << kResolver;
    ASSERT_EQ(setenv("NETSH_RESOLV_CONF", resolver_.c_str(), 1), 0);
    // No duplicate address detection: new IPv6 addresses are usable at once, without waiting.
    std::ofstream("/proc/sys/net/ipv6/conf/default/accept_dad") << "0\n";
    sh("ip link add v0 type veth peer name v1 && ip link set v0 up && ip link set v1 up");
  }

  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  void sh(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

  // Runs a program with this process's environment and namespace, capturing what it prints.
  Result run(const std::vector<std::string>& args) {
    const auto outPath = dir_ + "/.out";
    const auto errPath = dir_ + "/.err";
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(err, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    Result result;
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = slurp(outPath);
    result.err = slurp(errPath);
    return result;
  }

  Result netsh(std::vector<std::string> args) {
    args.insert(args.begin(), NETSH_BINARY);
    return run(args);
  }

  std::string dump() {
    const auto result = netsh({"interface", "ip", "dump"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  // Everything the kernel holds, managed by netsh or not, to prove that nothing moved.
  std::string kernelState() {
    const auto result = run({"sh", "-c",
                             "ip addr show && ip -4 route show table all && "
                             "ip -6 route show table all"});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  std::string file(const std::string& name, const std::string& text) {
    const auto path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // A configuration with a bit of everything: two IPv4 subnets (one with a secondary address),
  // IPv6 addresses, gateways with metrics, static routes of both families, and an interface
  // whose name needs escaping.
  void makeStateA() {
    sh("ip addr add 10.0.0.1/24 dev v0 && ip addr add 10.0.0.7/24 dev v0 && "
       "ip addr add 10.1.0.1/16 dev v0 && ip -6 addr add 2001:db8::1/64 dev v0 && "
       "ip -6 addr add 2001:db8:5::1/64 dev v0 && "
       "ip route add default via 10.0.0.254 metric 5 && "
       "ip route add 10.9.0.0/16 via 10.0.0.5 metric 7 && ip route add 172.16.0.0/12 dev v0 && "
       "ip -6 route add 2001:db8:1::/48 via 2001:db8::5 metric 20 && "
       "ip -6 route add default via 2001:db8::ff metric 10 && "
       "ip addr add 10.2.0.2/24 dev v1 && "
       "ip link add 'a\"b\\c' type veth peer name v9 && "
       "ip addr add 192.168.7.1/24 dev 'a\"b\\c'");
  }

  // A different configuration of the same interfaces: 10.0.0.7 is now the primary address.
  void changeToStateB() {
    sh("ip addr flush dev v0 scope global && ip addr add 10.0.0.7/24 dev v0 && "
       "ip addr add 10.0.0.1/24 dev v0 && ip addr add 10.3.0.1/24 dev v0 && "
       "ip -6 addr add 2001:db8::1/64 dev v0 && ip -6 addr add 2001:db8:9::1/64 dev v0 && "
       "ip route add default via 10.0.0.253 metric 1 && "
       "ip route add 10.9.0.0/16 via 10.0.0.6 metric 7 && "
       "ip addr add 10.5.0.1/24 dev v1 && ip addr flush dev 'a\"b\\c'");
    std::ofstream(resolver_) << "# made by hand\nsearch lan.example\nnameserver 198.51.100.1\n"
                                "options ndots:2\nnameserver 198.51.100.2\n";
  }

  std::string dir_;
  std::string resolver_;
};

// State A, dumped; changed to B; the dump of A applied: the dump equals A's byte for byte, and
// the resolver file is A's again with its other lines as they were.
TEST_F(NetshKernel, ExecOfADumpRestoresItsStateByteForByte) {
  makeStateA();
  const auto dumpA = dump();
  {
    std::ifstream golden(std::string(NETSH_TEST_DATA) + "/kernel_dump.txt", std::ios::binary);
    std::stringstream text;
    text << golden.rdbuf();
    EXPECT_EQ(dumpA, text.str()) << "the dump of a known state is fixed text";
  }
  const auto script = file("netconfig0.txt", dumpA);
  changeToStateB();
  ASSERT_NE(dump(), dumpA);

  const auto result = netsh({"exec", script});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(dump(), dumpA);
  EXPECT_EQ(slurp(resolver_), kResolver);
}

TEST_F(NetshKernel, SecondExecChangesNothing) {
  makeStateA();
  const auto script = file("a.txt", dump());
  changeToStateB();
  ASSERT_EQ(netsh({"exec", script}).status, 0);
  struct stat before {};
  ASSERT_EQ(stat(resolver_.c_str(), &before), 0);

  ChangeMonitor monitor;
  ASSERT_TRUE(monitor.ok());
  const auto again = netsh({"exec", script});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(monitor.changes(), 0) << "the second run must not delete and re-add anything";
  struct stat after {};
  ASSERT_EQ(stat(resolver_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an unchanged resolver file is not rewritten";
}

// A script that is wrong anywhere changes nothing at all, and says where it is wrong.
TEST_F(NetshKernel, RejectedScriptsChangeNothing) {
  struct Case {
    const char* title;
    const char* lastLines;
    const char* error;
  };
  const std::array<Case, 4> cases{{
      {"syntax error on the last line", "add route prefix=10.7.0.0/16 interface=\"v0\" metric=x\n",
       "s.txt:9: bad metric \"x\" (a number from 0 to 4294967295)\n"},
      {"unknown interface under --strict",
       "add address name=\"eth9\" addr=10.6.0.1 mask=255.255.0.0\n",
       "s.txt:9: unknown interface \"eth9\"\n"},
      {"loopback", "add address name=\"lo\" addr=10.6.0.1 mask=255.255.0.0\n",
       "s.txt:9: \"lo\" is the loopback interface, which netsh leaves alone\n"},
      {"source=dhcp without a lease", "set address name=\"v1\" source=dhcp\n",
       "s.txt:9: \"v1\" is set to source=dhcp but holds no DHCP lease (no IPv4 address with a "
       "lease lifetime), and netsh runs no DHCP client: start one on it\n"},
  }};
  makeStateA();
  const auto before = kernelState();
  for (const auto& c : cases) {
    const auto script =
        file("s.txt", std::string("pushd interface ip\n"
                                  "set address name=\"v0\" source=static "
                                  "addr=10.4.0.1 mask=255.255.255.0\n"
                                  "set address name=\"v0\" gateway=10.4.0.254\n"
                                  "add route prefix=10.8.0.0/16 interface=\"v0\" "
                                  "nexthop=10.4.0.9 metric=3\n"
                                  "set dns name=\"v0\" source=static "
                                  "addr=198.51.100.7\n"
                                  "pushd interface ipv6\n"
                                  "add address interface=\"v0\" address=2001:db8:4::1\n"
                                  "popd\n") +
                          c.lastLines);
    const auto result = netsh({"exec", "--strict", script});
    EXPECT_EQ(result.status, 1) << c.title;
    EXPECT_EQ(result.err, std::string(dir_ + "/") + c.error) << c.title;
    EXPECT_EQ(kernelState(), before) << c.title;
    EXPECT_EQ(slurp(resolver_), kResolver) << c.title;
  }
}

// The kernel refuses a route after other changes went through: everything is put back (also what
// the kernel made after it, had it been sent with it), and the message names the refused line
// and carries the kernel's own reason.
TEST_F(NetshKernel, RefusalHalfWayPutsEverythingBack) {
  struct Case {
    const char* title;
    const char* refused;
    const char* where;  // the refused line and the start of its error
    const char* reason;
  };
  const std::array<Case, 3> cases{{
      {"IPv4 gateway off every subnet",
       "add route prefix=10.50.0.0/16 interface=\"v1\" nexthop=192.0.2.1 metric=3\n",
       ":7: cannot add route 10.50.0.0/16 via 192.0.2.1 metric 3 on \"v1\": ",
       "Network is unreachable (Nexthop has invalid gateway)"},
      {"IPv6 gateway off every prefix",
       "pushd interface ipv6\nadd route prefix=2001:db8:50::/48 interface=\"v1\" "
       "nexthop=2001:db8:77::1\npopd\n",
       ":8: cannot add route 2001:db8:50::/48 via 2001:db8:77::1 metric 1024 on \"v1\": ",
       "No route to host"},
      {"refused route between routes that the kernel takes",
       "add route prefix=10.49.0.0/16 interface=\"v1\" nexthop=10.2.0.9 metric=3\n"
       "add route prefix=10.50.0.0/16 interface=\"v1\" nexthop=192.0.2.1 metric=3\n"
       "add route prefix=10.51.0.0/16 interface=\"v1\" nexthop=10.2.0.9 metric=3\n",
       ":8: cannot add route 10.50.0.0/16 via 192.0.2.1 metric 3 on \"v1\": ",
       "Network is unreachable (Nexthop has invalid gateway)"},
  }};
  makeStateA();
  const auto before = kernelState();
  const auto dumpBefore = dump();
  for (const auto& c : cases) {
    // v0 is changed completely first; the refusal comes on v1, the last interface.
    const auto script = file("r.txt", std::string("pushd interface ip\n"
                                                  "set address name=\"v0\" source=static "
                                                  "addr=10.4.0.1 mask=255.255.255.0\n"
                                                  "set address name=\"v0\" gateway=10.4.0.254 "
                                                  "gwmetric=2\n"
                                                  "set dns name=\"v0\" source=static "
                                                  "addr=198.51.100.7\n"
                                                  "set address name=\"v1\" source=static "
                                                  "addr=10.2.0.3 mask=255.255.255.0\n"
                                                  "add address name=\"v1\" addr=10.2.0.4 "
                                                  "mask=255.255.255.0\n") +
                                          c.refused);
    const auto result = netsh({"exec", script});
    EXPECT_EQ(result.status, 1) << c.title;
    EXPECT_NE(result.err.find(script + c.where), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
    EXPECT_TRUE(result.err.ends_with(
        "netsh: nothing was changed: the interfaces were put back as they were\n"))
        << result.err;
    EXPECT_EQ(kernelState(), before) << c.title;
    EXPECT_EQ(dump(), dumpBefore) << c.title;
    EXPECT_EQ(slurp(resolver_), kResolver) << c.title;
  }
}

// A refusal of the very first change leaves nothing to put back, and netsh says no more; but the
// kernel makes the rest of a message after a refused request, and that is put back and said.
TEST_F(NetshKernel, ARefusalSaysWhetherAnythingWasPutBack) {
  struct Case {
    const char* title;
    const char* routes;
    const char* last;  // the last line of standard error
  };
  const char* const refused =
      "add route prefix=10.50.0.0/16 interface=\"v1\" nexthop=192.0.2.1 metric=3\n";
  const std::string withOneAfter =
      std::string(refused) + "add route prefix=10.51.0.0/16 interface=\"v1\" nexthop=10.2.0.9\n";
  const Case cases[] = {
      {"the refused route alone", refused, "netsh: nothing was changed\n"},
      {"a route made after it in the same message", withOneAfter.c_str(),
       "netsh: nothing was changed: the interfaces were put back as they were\n"},
  };
  makeStateA();
  const auto before = kernelState();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto script = file("f.txt", std::string("pushd interface ip\n") + c.routes);
    const auto result = netsh({"exec", script});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err.rfind(script + ":2: cannot add route 10.50.0.0/16 via 192.0.2.1", 0), 0u)
        << result.err;
    EXPECT_TRUE(result.err.ends_with(c.last)) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 2) << result.err;
    EXPECT_EQ(kernelState(), before);
  }
}

// A bridge and its port belong to whoever made them (a container engine, a hypervisor): the dump
// names them in a comment only, an older dump that lists one is applied without it, and a switch
// that changes nothing touches nothing and needs no privilege.
TEST_F(NetshKernel, OtherProgramsInterfacesAndUnchangedOnesAreLeftAlone) {
  makeStateA();
  sh("ip link add br9 type bridge && ip link add p9 type veth peer name q9 && "
     "ip link set p9 master br9 && ip link set br9 up && ip addr add 172.30.0.1/24 dev br9");
  const auto text = dump();
  EXPECT_NE(text.find("\n# Left out, run by other programs: \"br9\" (a bridge), \"p9\" (a port "
                      "of \"br9\")\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("name=\"br9\""), std::string::npos) << text;
  EXPECT_EQ(text.find("name=\"p9\""), std::string::npos) << text;

  const auto old = file("old.txt", text +
                                       "pushd interface ip\n"
                                       "set address name=\"br9\" source=static addr=none\npopd\n");
  const auto before = kernelState();
  ChangeMonitor monitor;
  ASSERT_TRUE(monitor.ok());
  const auto result = netsh({"exec", old});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "netsh: warning: " + old +
                            " names interfaces that other programs run, left out: \"br9\" (a "
                            "bridge) (/etc/lanvane/interfaces can change that)\nnetsh: nothing to "
                            "change: the machine already holds what " +
                            old + " says\n");
  EXPECT_EQ(monitor.changes(), 0);
  EXPECT_EQ(kernelState(), before);

  if (access("/usr/bin/setpriv", X_OK) == 0) {
    const auto unprivileged = run({"/usr/bin/setpriv", "--inh-caps=-all",
                                   "--bounding-set=-net_admin", NETSH_BINARY, "exec", old});
    EXPECT_EQ(unprivileged.status, 0) << unprivileged.err;
    EXPECT_TRUE(unprivileged.err.ends_with("nothing to change: the machine already holds what " +
                                           old + " says\n"))
        << unprivileged.err;
  }

  // The interfaces file decides first.
  const auto rule = file("interfaces", "include br*\n");
  ASSERT_EQ(setenv("NETSH_INTERFACES", rule.c_str(), 1), 0);
  const auto included = dump();
  unsetenv("NETSH_INTERFACES");
  EXPECT_NE(included.find("set address name=\"br9\" source=static addr=172.30.0.1"),
            std::string::npos)
      << included;
  EXPECT_NE(included.find("(a port of \"br9\")"), std::string::npos) << included;
}

TEST_F(NetshKernel, WithoutNetAdminItSaysSoAndChangesNothing) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  makeStateA();
  const auto before = kernelState();
  const auto script = file("p.txt",
                           "pushd interface ip\n"
                           "set address name=\"v0\" source=static addr=10.4.0.1 mask=255.255.0.0\n"
                           "set dns name=\"v0\" source=static addr=198.51.100.7\n");
  // exec asks polkit through pkexec, which cannot grant CAP_NET_ADMIN past the bounding set.
  const auto result = run({"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-net_admin",
                           NETSH_BINARY, "exec", script});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with("nothing was changed\n")) << result.err;
  // A single command does not ask.
  const auto single =
      run({"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-net_admin", NETSH_BINARY,
           "interface", "ip", "add", "address", "name=v0", "addr=10.4.0.9", "mask=255.255.0.0"});
  EXPECT_EQ(single.status, 1);
  EXPECT_EQ(single.err,
            "netsh: changing \"v0\" needs the CAP_NET_ADMIN capability (run as root, or through "
            "netsh exec); nothing was changed\n");
  EXPECT_EQ(kernelState(), before);
  EXPECT_EQ(slurp(resolver_), kResolver);
  // Reading needs no privilege.
  EXPECT_EQ(run({"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-net_admin", NETSH_BINARY,
                 "interface", "ip", "dump"})
                .status,
            0);
}

// exec --plan makes the plan of exec and prints it, changing nothing: not the interfaces, not the
// resolver file, not the rules; each part says whether applying the script would change it.
// Without CAP_NET_ADMIN the kernel's part would go through pkexec, which the plan never starts.
TEST_F(NetshKernel, ThePlanSaysWhatWouldChangeAndChangesNothing) {
  makeStateA();
  const auto script = file("a.txt", dump());
  const auto planOf = [&](std::vector<std::string> prefix = {}) {
    struct stat before {};
    EXPECT_EQ(stat(resolver_.c_str(), &before), 0);
    const auto kernel = kernelState();
    const auto resolver = slurp(resolver_);
    ChangeMonitor monitor;
    EXPECT_TRUE(monitor.ok());
    prefix.insert(prefix.end(), {NETSH_BINARY, "exec", "--plan", script});
    const auto result = run(prefix);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(monitor.changes(), 0);
    EXPECT_EQ(kernelState(), kernel);
    EXPECT_EQ(slurp(resolver_), resolver);
    struct stat after {};
    EXPECT_EQ(stat(resolver_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    return result.out;
  };
  // In the dump's order; v9 holds nothing, in A and in B.
  const auto lines = [&](const char* odd, const char* v0, const char* v1, const char* dns,
                         const char* machine, const std::string& asks) {
    return std::string("interface \"a\\\"b\\\\c\": kernel, ") + odd +
           "\ninterface \"v0\": kernel, " + v0 + "\ninterface \"v1\": kernel, " + v1 +
           "\ninterface \"v9\": kernel, unchanged\nDNS servers (" + resolver_ + "): " + dns +
           "\nrules and routes through no interface: " + machine + "\n" + asks + "\n";
  };
  EXPECT_EQ(planOf(), lines("unchanged", "unchanged", "unchanged", "unchanged", "unchanged",
                            "asks: nobody: nothing to change"));
  changeToStateB();
  EXPECT_EQ(planOf(), lines("changes", "changes", "changes", "change", "unchanged",
                            "asks: nobody: netsh has CAP_NET_ADMIN"));
  ASSERT_EQ(netsh({"exec", script}).status, 0);
  // Only the resolver file's servers, then only a rule of the machine's.
  std::ofstream(resolver_) << "nameserver 198.51.100.9\n";
  EXPECT_EQ(planOf(), lines("unchanged", "unchanged", "unchanged", "change", "unchanged",
                            "asks: nobody: netsh has CAP_NET_ADMIN"));
  std::ofstream(resolver_) << kResolver;
  sh("ip rule add priority 100 from 10.0.0.0/24 table 100");
  EXPECT_EQ(planOf(), lines("unchanged", "unchanged", "unchanged", "unchanged", "change",
                            "asks: nobody: netsh has CAP_NET_ADMIN"));
  // Without CAP_NET_ADMIN: whatever polkit (or its absence) says here, pkexec never runs.
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  const auto unprivileged =
      planOf({"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-net_admin"});
  EXPECT_NE(unprivileged.find("\nasks: "), std::string::npos) << unprivileged;
  EXPECT_NE(unprivileged.find("changing the rules and routes through no interface "),
            std::string::npos)
      << unprivileged;
}

// Without NETSH_RESOLV_CONF the shell writes /etc/resolv.conf: here the /etc of a private mount
// namespace, an overlay whose upper layer is a scratch directory, so the real file stays as it is.
TEST_F(NetshKernel, DefaultResolverFileIsReplacedKeepingOtherLines) {
  struct stat real {};
  if (lstat("/etc/resolv.conf", &real) != 0 || !S_ISREG(real.st_mode)) {
    GTEST_SKIP() << "/etc/resolv.conf is not a regular file here; the overlay test needs one";
  }
  const auto realText = slurp("/etc/resolv.conf");
  sh("mkdir -p " + dir_ + "/upper " + dir_ + "/work");
  const auto script = file("d.txt",
                           "pushd interface ip\n"
                           "set address name=\"v0\" source=static addr=10.4.0.1 mask=255.255.0.0\n"
                           "set dns name=\"v0\" source=static addr=192.0.2.99\n"
                           "add dns name=\"v0\" addr=2001:db8::99 index=2\n");
  const auto result = run(
      {"unshare", "-m", "--propagation", "private", "sh", "-c",
       "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir_ + "/upper,workdir=" + dir_ +
           "/work /etc || exit 77; unset NETSH_RESOLV_CONF; exec " NETSH_BINARY " exec " + script});
  if (result.status == 77) GTEST_SKIP() << "cannot mount an overlay on /etc: " << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(slurp(dir_ + "/upper/resolv.conf"),
            netsh::rewriteNameservers(realText, {"192.0.2.99", "2001:db8::99"}));
  EXPECT_EQ(slurp("/etc/resolv.conf"), realText);
  struct stat after {};
  ASSERT_EQ(lstat("/etc/resolv.conf", &after), 0);
  EXPECT_EQ(after.st_ino, real.st_ino);
  EXPECT_EQ(slurp(resolver_), kResolver) << "NETSH_RESOLV_CONF was unset for that run";
}

// A resolver file may repeat a server or hold a line that is no address; the dump lists each
// server once and only addresses, so that applying it is not refused.
TEST_F(NetshKernel, DumpOfAnUntidyResolverFileApplies) {
  std::ofstream(resolver_) << "nameserver 192.0.2.53\nnameserver dns.example\n"
                              "nameserver 192.0.2.53\nnameserver 192.0.2.54\n";
  const auto text = dump();
  EXPECT_NE(text.find("set dns name=\"v0\" source=static addr=192.0.2.53 register=PRIMARY\n"
                      "add dns name=\"v0\" addr=192.0.2.54 index=2\n\n"),
            std::string::npos)
      << text;
  const auto result = netsh({"exec", file("u.txt", text)});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(dump(), text);
}

// A termination signal that arrives while exec changes the interfaces stops it: the snapshot is
// put back, and then the signal ends netsh.
TEST_F(NetshKernel, SignalMidWayPutsEverythingBack) {
  sh("ip addr add 10.0.0.1/24 dev v0 && ip route add 10.9.0.0/16 via 10.0.0.5");
  std::string text =
      "pushd interface ip\n"
      "set address name=\"v0\" source=static addr=10.50.0.1 mask=255.255.0.0\n";
  // Enough changes that the signal, sent at the first one, lands among them.
  for (int i = 2; i < 600; ++i) {
    text += "add address name=\"v0\" addr=10.50." + std::to_string(i / 200) + "." +
            std::to_string(i % 200 + 1) + " mask=255.255.0.0\n";
  }
  const auto script = file("many.txt", text);
  const auto before = kernelState();
  ChangeMonitor monitor;
  ASSERT_TRUE(monitor.ok());

  const auto errPath = dir_ + "/.err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    execl(NETSH_BINARY, NETSH_BINARY, "exec", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_TRUE(monitor.waitForChange(10000)) << "exec changed nothing";
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_NE(slurp(errPath).find("interrupted by a signal"), std::string::npos) << slurp(errPath);
  EXPECT_EQ(kernelState(), before);
}

// A resolver file that is a mount point of its own, as containers have it, cannot be renamed
// over: its content is rewritten in place, through the mount, and the exec succeeds.
TEST_F(NetshKernel, BindMountedResolverFileIsRewrittenInPlace) {
  const auto mounted = file("mounted-resolv.conf", kResolver);
  const auto script = file("d.txt",
                           "pushd interface ip\n"
                           "set address name=\"v0\" source=static addr=10.4.0.1 mask=255.255.0.0\n"
                           "set dns name=\"v0\" source=static addr=192.0.2.99\n");
  const auto result = run({"unshare", "-m", "--propagation", "private", "sh", "-c",
                           "mount --bind " + mounted + " " + resolver_ +
                               " || exit 77; exec " NETSH_BINARY " exec " + script});
  if (result.status == 77) GTEST_SKIP() << "cannot bind-mount a file: " << result.err;
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(slurp(mounted), netsh::rewriteNameservers(kResolver, {"192.0.2.99"}));
  EXPECT_EQ(slurp(resolver_), kResolver) << "the file under the mount point is not written";
}

// When the resolver file links to the resolver service's stub, the link is never written:
// servers are read and set per interface through resolvectl. A stand-in resolvectl, put in
// /usr/bin by an overlay in a private mount namespace, records what it is asked.
TEST_F(NetshKernel, StubResolverIsDrivenThroughResolvectl) {
  const auto stub = file("stub-resolv.conf", "nameserver 127.0.0.53\noptions edns0 trust-ad\n");
  const auto link = dir_ + "/link-resolv.conf";
  ASSERT_EQ(symlink(stub.c_str(), link.c_str()), 0);
  ASSERT_EQ(setenv("NETSH_RESOLV_CONF", link.c_str(), 1), 0);
  const auto log = dir_ + "/resolvectl.log";
  sh("mkdir -p " + dir_ + "/bin/upper " + dir_ + "/bin/work");
  // It reads as the service would, and refuses the server 192.0.2.99.
  file("bin/upper/resolvectl",
       "#!/bin/sh\necho \"$*\" >>" + log +
           "\n[ \"$1\" = dns ] && [ $# -eq 1 ] && printf 'Global: 192.0.2.1\\n"
           "Link 3 (v0): 198.51.100.1 2001:db8::53\\nLink 2 (v1):\\n'\n"
           "case \"$*\" in *192.0.2.99*) echo 'Invalid argument' >&2; exit 1;; esac\nexit 0\n");
  sh("chmod 755 " + dir_ + "/bin/upper/resolvectl");
  auto withResolvectl = [&](std::vector<std::string> args) {
    std::vector<std::string> command{
        "unshare",
        "-m",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=" + dir_ +
            "/bin/upper,workdir=" + dir_ + "/bin/work /usr/bin || exit 77; exec \"$@\"",
        "sh",
        NETSH_BINARY};
    command.insert(command.end(), args.begin(), args.end());
    return run(command);
  };

  auto result = withResolvectl({"interface", "ip", "dump"});
  if (result.status == 77) GTEST_SKIP() << "cannot mount an overlay on /usr/bin: " << result.err;
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_NE(result.out.find("set dns name=\"v0\" source=static addr=198.51.100.1 register=PRIMARY\n"
                            "add dns name=\"v0\" addr=2001:db8::53 index=2\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("set dns name=\"v1\" source=static addr=none register=PRIMARY\n"),
            std::string::npos)
      << result.out;

  const auto script = file("s.txt",
                           "pushd interface ip\n"
                           "set address name=\"v0\" source=static addr=10.4.0.1 mask=255.255.0.0\n"
                           "set dns name=\"v0\" source=static addr=192.0.2.7 register=PRIMARY\n"
                           "add dns name=\"v0\" addr=192.0.2.8 index=2\n"
                           "set dns name=\"v1\" source=dhcp register=PRIMARY\n");
  result = withResolvectl({"exec", script});
  EXPECT_EQ(result.status, 0) << result.err;
  // v1 holds no servers of its own, which no manager runs: they are DHCP's already, and it is
  // left alone.
  EXPECT_EQ(slurp(log), "dns\ndns\n-- dns v0 192.0.2.7 192.0.2.8\n");
  // v0's servers, set over the service's bus, are given back.
  std::ofstream(log, std::ios::trunc).close();
  result = withResolvectl(
      {"exec", file("d.txt", "pushd interface ip\nset dns name=\"v0\" source=dhcp\n")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(slurp(log), "dns\n-- revert v0\n");
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(slurp(stub), "nameserver 127.0.0.53\noptions edns0 trust-ad\n");

  // A refusal puts back the links set before it, and says so only when there were some.
  struct Refusal {
    const char* title;
    const char* dns;
    const char* calls;  // what resolvectl was asked to set, in order
    const char* last;   // the last line of standard error
  };
  const Refusal refusals[] = {
      {"after v0's servers were set",
       "set dns name=\"v0\" source=static addr=192.0.2.10\n"
       "set dns name=\"v1\" source=static addr=192.0.2.99\n",
       "-- dns v0 192.0.2.10\n-- dns v1 192.0.2.99\n-- dns v0 198.51.100.1 2001:db8::53\n",
       "netsh: nothing was changed: the interfaces were put back as they were\n"},
      {"at the first link", "set dns name=\"v0\" source=static addr=192.0.2.99\n",
       "-- dns v0 192.0.2.99\n", "netsh: nothing was changed\n"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.title);
    std::ofstream(log, std::ios::trunc).close();
    result = withResolvectl({"exec", file("r.txt", std::string("pushd interface ip\n") + r.dns)});
    EXPECT_EQ(result.status, 1);
    const auto calls = slurp(log);
    EXPECT_EQ(calls.substr(std::min(calls.find("--"), calls.size())), r.calls);
    EXPECT_TRUE(result.err.ends_with(r.last)) << result.err;
  }
}

// A DHCP client's address (it has a lifetime) is dumped as source=dhcp and kept on apply, while
// static addresses not listed go.
TEST_F(NetshKernel, SourceDhcpKeepsTheLease) {
  sh("ip addr add 10.0.0.50/24 dev v0 valid_lft 3000 preferred_lft 3000 && "
     "ip addr add 10.0.0.7/24 dev v0 && ip addr add 10.8.0.1/16 dev v0");
  const auto text = dump();
  EXPECT_NE(text.find("set address name=\"v0\" source=dhcp\n"
                      "add address name=\"v0\" addr=10.0.0.7 mask=255.255.255.0\n"
                      "add address name=\"v0\" addr=10.8.0.1 mask=255.255.0.0\n"),
            std::string::npos)
      << text;
  const auto script = file("h.txt", "pushd interface ip\nset address name=\"v0\" source=dhcp\n");
  const auto result = netsh({"exec", script});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto addresses = run({"ip", "-4", "-o", "addr", "show", "dev", "v0"}).out;
  EXPECT_NE(addresses.find("10.0.0.50/24"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("10.0.0.7/"), std::string::npos) << addresses;
  EXPECT_EQ(addresses.find("10.8.0.1/"), std::string::npos) << addresses;

  // Here the lease is a secondary of a static primary. Where the kernel promotes secondaries,
  // deleting the primary keeps the lease; where it does not, the lease would go with it, so the
  // script is refused and the interface keeps both.
  for (const bool promote : {true, false}) {
    // The kernel promotes when either "all" or the interface says so.
    const std::string value = promote ? "1" : "0";
    sh("echo " + value + " >/proc/sys/net/ipv4/conf/all/promote_secondaries && echo " + value +
       " >/proc/sys/net/ipv4/conf/v1/promote_secondaries && ip addr flush dev v1 && "
       "ip addr add 10.2.0.7/24 dev v1 && "
       "ip addr add 10.2.0.50/24 dev v1 valid_lft 3000 preferred_lft 3000");
    const auto applied = netsh({"exec", file("l.txt",
                                             "pushd interface ip\n"
                                             "set address name=\"v1\" source=dhcp\n")});
    const auto now = run({"ip", "-4", "-o", "addr", "show", "dev", "v1"}).out;
    const auto lease = now.find("10.2.0.50/24");
    ASSERT_NE(lease, std::string::npos) << "promote=" << promote << "\n" << now;
    EXPECT_EQ(now.substr(lease, now.find('\n', lease) - lease).find("valid_lft forever"),
              std::string::npos)
        << "the lease keeps its lifetime: " << now;
    if (promote) {
      EXPECT_EQ(applied.status, 0) << applied.err;
      EXPECT_EQ(now.find("10.2.0.7/"), std::string::npos) << now;
    } else {
      EXPECT_EQ(applied.status, 1);
      EXPECT_EQ(applied.err.rfind(dir_ + "/l.txt:2: \"v1\" lost its DHCP lease 10.2.0.50/24", 0),
                0u)
          << applied.err;
      EXPECT_NE(applied.err.find("nothing was changed"), std::string::npos) << applied.err;
      EXPECT_NE(now.find("10.2.0.7/24"), std::string::npos) << now;
    }
  }
}

// A command on the command line edits what the interface holds now.
TEST_F(NetshKernel, SingleCommandsEditTheCurrentConfiguration) {
  makeStateA();
  auto result = netsh(
      {"interface", "ip", "add", "address", "name=v0", "addr=10.0.0.3", "mask=255.255.255.0"});
  EXPECT_EQ(result.status, 0) << result.err;
  auto text = dump();
  EXPECT_NE(text.find("add address name=\"v0\" addr=10.0.0.3 mask=255.255.255.0\n"
                      "add address name=\"v0\" addr=10.0.0.7 mask=255.255.255.0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("address=2001:db8:5::1/64"), std::string::npos) << "IPv6 untouched";

  result =
      netsh({"interface", "ipv6", "delete", "address", "interface=v0", "address=2001:db8:5::1/64"});
  EXPECT_EQ(result.status, 0) << result.err;
  result = netsh({"interface", "ip", "add", "dns", "name=v0", "addr=192.0.2.1", "index=1"});
  EXPECT_EQ(result.status, 0) << result.err;
  text = dump();
  EXPECT_EQ(text.find("2001:db8:5::1"), std::string::npos) << text;
  EXPECT_EQ(slurp(resolver_),
            "# made by hand\nsearch lan.example\nnameserver 192.0.2.1\noptions ndots:2\n"
            "nameserver 192.0.2.53\nnameserver 2001:db8::53\n");

  result = netsh(
      {"interface", "ip", "delete", "address", "name=v0", "addr=10.99.0.1", "mask=255.0.0.0"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "netsh: address 10.99.0.1/8 is not set on \"v0\"\n");
}

}  // namespace

namespace {

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Routes that share destination and metric through other interfaces or gateways, and the routes
// and addresses that need more than the platform's syntax (onlink, src, a peer, multipath):
// each is dumped, applied back exactly, and a script that names one interface without them
// removes its share only. An IPv4 multipath route belongs to its first nexthop's interface: a
// script for another of its interfaces leaves it in place.
TEST_F(NetshKernel, RoutesBesideEachOtherAndRoutesBeyondThePlatformRoundTrip) {
  sh("ip link add w0 type veth peer name w1 && ip link set w0 up && ip link set w1 up && "
     "ip addr add 10.0.0.1/24 dev v0 && ip addr add 10.1.0.1/24 dev w0 && "
     "ip route add default via 10.0.0.254 && ip route append default via 10.1.0.254 dev w0 && "
     "ip route add 10.50.0.0/16 dev v0 && ip route append 10.50.0.0/16 dev w0 && "
     "ip addr add 172.31.5.5/32 dev v1 && "
     "ip route add 10.200.0.0/16 via 172.31.0.1 dev v1 onlink && "
     "ip route add 10.201.0.0/16 via 10.0.0.9 src 10.0.0.1 && "
     "ip addr add 192.168.9.1 peer 192.168.9.2/32 dev w1 && "
     "ip -6 addr add 2001:db8:a::1/64 dev v0 && ip -6 addr add 2001:db8:c::1/64 dev w0 && "
     "ip -6 route add 2001:db8:ff::/48 nexthop via 2001:db8:a::9 dev v0 "
     "nexthop via 2001:db8:c::9 dev w0 && "
     "ip route add 10.202.0.0/16 nexthop via 10.0.0.7 dev v0 nexthop via 10.1.0.7 dev w0");
  const auto text = dump();
  for (const char* line : {
           "set address name=\"v0\" gateway=10.0.0.254 gwmetric=0\n",
           "set address name=\"w0\" gateway=10.1.0.254 gwmetric=0\n",
           "add route prefix=10.50.0.0/16 interface=\"v0\" metric=0\n",
           "add route prefix=10.50.0.0/16 interface=\"w0\" metric=0\n",
           "add route prefix=10.200.0.0/16 interface=\"v1\" nexthop=172.31.0.1 metric=0 "
           "onlink=yes\n",
           "add route prefix=10.201.0.0/16 interface=\"v0\" nexthop=10.0.0.9 metric=0 "
           "src=10.0.0.1\n",
           "set address name=\"w1\" source=static addr=192.168.9.1 mask=255.255.255.255 "
           "peer=192.168.9.2\n",
           "add route prefix=2001:db8:ff::/48 interface=\"v0\" nexthop=2001:db8:a::9 "
           "metric=1024\n",
           "add route prefix=2001:db8:ff::/48 interface=\"w0\" nexthop=2001:db8:c::9 "
           "metric=1024\n",
           "add route prefix=10.202.0.0/16 interface=\"v0\" nexthop=10.0.0.7 weight=1 metric=0 "
           "nexthop=10.1.0.7 weight=1 interface=\"w0\"\n",
       }) {
    EXPECT_TRUE(has(text, line)) << line << "\nnot in\n" << text;
  }
  const auto script = file("all.txt", text);
  sh("ip route del default via 10.1.0.254 dev w0 && ip route del 10.50.0.0/16 dev w0 && "
     "ip route del 10.200.0.0/16 && ip route del 10.201.0.0/16 && "
     "ip -6 route del 2001:db8:ff::/48 && ip route del 10.202.0.0/16 && ip addr flush dev w1");
  auto result = netsh({"exec", script});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(dump(), text);
  EXPECT_EQ(netsh({"exec", script}).status, 0) << "a second exec finds everything in place";

  result = netsh({"exec", file("w0.txt",
                               "pushd interface ip\n"
                               "set address name=\"w0\" source=static addr=10.1.0.1 "
                               "mask=255.255.255.0\n")});
  EXPECT_EQ(result.status, 0) << result.err;
  // The routes, the seconds left of lifetimes aside.
  const auto routesNow = [&] {
    return run({"sh", "-c",
                "{ ip -N route show; ip -N -6 route show; } | sed 's/expires [0-9]*sec/expires/'"})
        .out;
  };
  const auto routes = routesNow();
  EXPECT_FALSE(has(routes, "default via 10.1.0.254")) << routes;
  EXPECT_FALSE(has(routes, "10.50.0.0/16 dev w0")) << routes;
  EXPECT_FALSE(has(routes, "2001:db8:c::9")) << routes;
  EXPECT_TRUE(has(routes, "default via 10.0.0.254 dev v0")) << routes;
  EXPECT_TRUE(has(routes, "10.50.0.0/16 dev v0")) << routes;
  EXPECT_TRUE(has(routes, "2001:db8:ff::/48 via 2001:db8:a::9 dev v0")) << routes;
  EXPECT_TRUE(has(routes, "nexthop via 10.1.0.7 dev w0")) << "multipath left alone\n" << routes;
}

// A saved configuration whose interfaces came and went: the present ones are applied, the
// absent ones named in one warning; with none present, nothing changes. Names match without
// regard to case when only one interface matches, in any of the encodings a script comes in.
TEST_F(NetshKernel, AbsentInterfacesAreLeftOutAndNamesMatchLoosely) {
  sh("ip link add Lan type veth peer name LAN && "
     "ip link add $(printf '\\346\\234\\254\\345\\234\\260\\350\\277\\236\\346\\216\\245') "
     "type veth peer name x0");
  const auto script =
      file("gone.txt",
           "pushd interface ip\n"
           "set address name=\"tun9\" source=static addr=10.9.0.1 "
           "mask=255.255.255.0\n"
           "set address name=\"V0\" source=static addr=10.4.0.1 mask=255.255.255.0\n"
           "add address name=\"br-x\" addr=10.8.0.1 mask=255.255.0.0\n"
           "set address name=\"tun9\" gateway=10.9.0.254 gwmetric=1\n");
  auto result = netsh({"exec", script});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "netsh: warning: " + script +
                            " names interfaces that are not present, left out: \"tun9\", "
                            "\"br-x\"\n");
  EXPECT_TRUE(has(run({"ip", "-4", "addr", "show", "dev", "v0"}).out, "10.4.0.1/24"));

  const auto before = kernelState();
  struct Case {
    std::vector<std::string> args;
    std::string text;
    std::string error;  // after the script's path
  };
  const std::vector<Case> cases{
      {{"exec", "--strict"},
       "pushd interface ip\nset address name=v0 source=static addr=10.5.0.1 "
       "mask=255.0.0.0\nadd address name=tun9 addr=10.9.0.1 mask=255.0.0.0\n",
       ":3: unknown interface \"tun9\"\n"},
      {{"exec"},
       "pushd interface ip\nset address name=v0 source=static addr=10.5.0.1 "
       "mask=255.0.0.0\nadd address name=tun9 addr=10.9.0.300 mask=255.0.0.0\n",
       ":3: bad address \"10.9.0.300\"\n"},
      {{"exec"},
       "pushd interface ip\nset address name=lan source=dhcp\n",
       ":2: interface \"lan\" matches \"LAN\", \"Lan\"; write the name exactly\n"},
      {{"-f"}, "pushd interface ip\nset address name=tun9 source=dhcp\n", ""},
  };
  for (const auto& c : cases) {
    const auto path = file("case.txt", c.text);
    auto args = c.args;
    args.push_back(path);
    result = netsh(args);
    EXPECT_EQ(result.status, 1) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(result.err, path + c.error) << c.text;
    }
    EXPECT_EQ(kernelState(), before) << c.text;
  }
  EXPECT_EQ(result.err, "netsh: none of the interfaces that " + dir_ +
                            "/case.txt names is present: \"tun9\"; present are: \"LAN\", "
                            "\"Lan\", \"v0\", \"v1\", \"x0\", "
                            "\"\xe6\x9c\xac\xe5\x9c\xb0\xe8\xbf\x9e\xe6\x8e\xa5\"; nothing was "
                            "changed\n");

  // The Chinese name, from code page 936 and from UTF-16LE, and in the "-c" form. A script
  // gives the interface its whole state; a single command adds to it.
  const std::string name = "\xe6\x9c\xac\xe5\x9c\xb0\xe8\xbf\x9e\xe6\x8e\xa5";
  auto addresses = [&] { return run({"ip", "-4", "-br", "addr", "show", "dev", name}).out; };
  result = netsh({"-f", file("gbk.txt",
                             "pushd interface ip\r\nset address name=\"\xb1\xbe\xb5\xd8"
                             "\xc1\xac\xbd\xd3\" static 10.6.0.1 255.255.0.0\r\n")});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(has(addresses(), " 10.6.0.1/16 \n")) << addresses();
  std::string utf16 = "\xff\xfe";
  for (const char c : std::string("interface ip add address name=\"\x01\" addr=10.6.0.2 "
                                  "mask=255.255.0.0\r\n")) {
    if (c == '\x01') {
      utf16 += std::string("\x2c\x67\x30\x57\xde\x8f\xa5\x63", 8);
    } else {
      utf16 += std::string{c, '\0'};
    }
  }
  result = netsh({"exec", file("utf16.txt", utf16)});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(has(addresses(), " 10.6.0.2/16 \n")) << addresses();
  result = netsh({"-c", "int ip", "add", "addr", name, "10.6.0.3", "255.255.0.0"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(has(addresses(), " 10.6.0.2/16 10.6.0.3/16 \n")) << addresses();
}

// The resolver service's program runs with a clean signal mask, though exec holds the
// termination signals meanwhile; when it hangs, a termination signal stops it and exec puts
// the interfaces back before the signal ends netsh.
TEST_F(NetshKernel, AHangingResolvectlGivesWayToASignal) {
  const auto stub = file("stub-resolv.conf", "nameserver 127.0.0.53\n");
  const auto link = dir_ + "/link-resolv.conf";
  ASSERT_EQ(symlink(stub.c_str(), link.c_str()), 0);
  ASSERT_EQ(setenv("NETSH_RESOLV_CONF", link.c_str(), 1), 0);
  const auto log = dir_ + "/resolvectl.log";
  sh("mkdir -p " + dir_ + "/bin/upper " + dir_ + "/bin/work");
  // Answers the reading of the servers; setting them, it logs its blocked signals and hangs.
  file("bin/upper/resolvectl",
       "#!/bin/sh\n[ \"$1\" = dns ] && [ $# -eq 1 ] && { echo 'Link 3 (v0): 192.0.2.1'; exit 0; }\n"
       // Builtins only: a shell blocks every signal for a moment whenever it forks.
       "while read -r key value; do [ \"$key\" = SigBlk: ] && echo \"$value\" >>" +
           log + "; done </proc/$$/status\nexec sleep 60\n");
  sh("chmod 755 " + dir_ + "/bin/upper/resolvectl");
  sh("ip addr add 10.0.0.1/24 dev v0");
  const auto before = kernelState();
  const auto script = file("s.txt",
                           "pushd interface ip\n"
                           "set address name=\"v0\" source=static addr=10.4.0.1 mask=255.255.0.0\n"
                           "set dns name=\"v0\" source=static addr=192.0.2.7\n");
  const auto errPath = dir_ + "/.err";
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    const std::string mount = "mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=" + dir_ +
                              "/bin/upper,workdir=" + dir_ +
                              "/bin/work /usr/bin || exit 77; exec " NETSH_BINARY " exec " + script;
    execlp("unshare", "unshare", "-m", "--propagation", "private", "sh", "-c", mount.c_str(),
           static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait (bounded) until resolvectl has been asked to set the servers.
  for (int i = 0; i < 200 && slurp(log).empty(); ++i) usleep(50000);
  if (slurp(log).empty()) {
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot mount an overlay";
    FAIL() << "resolvectl was never asked to set servers: " << slurp(errPath);
  }
  EXPECT_EQ(slurp(log), "0000000000000000\n") << "resolvectl must not inherit held signals";
  // unshare execs sh, which execs netsh: the child is netsh itself.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
  EXPECT_TRUE(has(slurp(errPath), "interrupted by a signal")) << slurp(errPath);
  EXPECT_TRUE(has(slurp(errPath), "nothing was changed")) << slurp(errPath);
  EXPECT_EQ(kernelState(), before);
}

// A privileged netsh (root through pkexec, or a set-user-ID root) opens the script as its
// calling user: a file that user cannot read is refused, one it can is read.
TEST_F(NetshKernel, APrivilegedNetshReadsOnlyWhatItsCallerCould) {
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
  constexpr uid_t kCaller = 54321;  // no user of this machine
  ASSERT_EQ(chmod(dir_.c_str(), 0711), 0);
  const std::string text =
      "pushd interface ip\nset address name=v0 source=static addr=10.4.0.1 mask=255.255.0.0\n";
  const auto secret = file("root-only.txt", text);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  const auto own = file("callers.txt", text);
  ASSERT_EQ(chmod(own.c_str(), 0600), 0);
  ASSERT_EQ(chown(own.c_str(), kCaller, kCaller), 0);
  const std::string uid = std::to_string(kCaller);

  // With file capabilities or set-user-ID, netsh reads as the real user.
  const std::vector<std::string> setuid = {"/usr/bin/setpriv", "--ruid=" + uid, NETSH_BINARY,
                                           "exec"};
  auto args = setuid;
  args.push_back(secret);
  auto result = run(args);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "netsh: cannot read " + secret + ": Permission denied\n");
  args.back() = own;
  EXPECT_EQ(run(args).status, 0) << run(args).err;

  // Root for another user (pkexec, or sudo with the installed netsh) opens no path at all: the
  // script comes on standard input, opened by the caller (nothing like /proc/kallsyms is read
  // with root's eyes), and every capability but what a change needs is gone first.
  const auto installed = dir_ + "/usr/libexec/lanvane/netsh";
  std::filesystem::create_directories(dir_ + "/usr/libexec/lanvane");
  std::filesystem::copy_file(NETSH_BINARY, installed);
  const struct {
    const char* how;
    std::vector<std::string> command;
  } onBehalf[] = {{"pkexec", {"env", "PKEXEC_UID=" + uid, NETSH_BINARY}},
                  {"sudo", {"env", "SUDO_UID=" + uid, installed}}};
  for (const auto& c : onBehalf) {
    for (const auto& path : {secret, own, std::string("/proc/kallsyms")}) {
      args = c.command;
      args.insert(args.end(), {"exec", path});
      result = run(args);
      EXPECT_EQ(result.status, 1) << c.how << " " << path;
      EXPECT_EQ(result.err, "netsh: run as root for another user (through " + std::string(c.how) +
                                "), netsh reads its script from standard input only (netsh "
                                "exec - <" +
                                path + "); nothing was changed\n");
    }
    std::string command;
    for (const auto& word : c.command) command += "'" + word + "' ";
    result = run({"sh", "-c", command + "exec - <" + own + " && " + command + "interface ip dump"});
    EXPECT_EQ(result.status, 0) << c.how << ": " << result.err;
  }
  // Its standard input is waited for a bounded time, as a framed script's: an input held open
  // (here for 15 s, with a line already sent) ends the wait at 10 s with nothing changed.
  const auto before = kernelState();
  result = run({"sh", "-c",
                "{ echo 'pushd interface ip'; sleep 15; } | env PKEXEC_UID=" + uid + " " +
                    NETSH_BINARY + " exec -"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "netsh: cannot read standard input: the script did not come within 10 s\n");
  EXPECT_EQ(kernelState(), before);
  // What is left of root's capabilities, in the process and in what it starts.
  const pid_t child = fork();
  if (child == 0) {
    if (!netsh::keepOnlyWhatAChangeNeeds().empty()) _exit(2);
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string caps;
    while (std::getline(status, line)) {
      if (line.starts_with("CapEff:") || line.starts_with("CapBnd:")) caps += line + "\n";
    }
    // CAP_CHOWN (0) and CAP_NET_ADMIN (12): 0x1001.
    _exit(caps == "CapEff:\t0000000000001001\nCapBnd:\t0000000000001001\n" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The build's netsh under sudo, and root itself, read what root may: sudo's rules chose that.
  EXPECT_EQ(netsh({"exec", secret}).status, 0);
  EXPECT_EQ(run({"env", "SUDO_UID=" + uid, NETSH_BINARY, "exec", secret}).status, 0);
}

// Execs rewrite the resolver file under a lock on its directory, so that two at once never
// lose an update: while another holds it, exec waits, and then goes on.
// The resolver file's lock: root's lives where only root may open it, so another user holding
// the directory's lock stalls nothing; root's own is waited for a bounded time, taken before the
// first change, and a termination signal while waiting ends it with nothing changed.
TEST_F(NetshKernel, ResolverFileIsRewrittenUnderALock) {
  const auto script = file("d.txt",
                           "pushd interface ip\n"
                           "set address name=\"v0\" source=static addr=10.4.0.1 mask=255.255.0.0\n"
                           "set dns name=\"v0\" source=static addr=192.0.2.99\n");
  const auto start = [&] {
    const pid_t pid = fork();
    if (pid == 0) {
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(NETSH_BINARY, NETSH_BINARY, "exec", script.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  };
  const auto exitStatus = [](pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // The directory's lock, which any user can take, is not root's.
  const int directory = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(flock(directory, LOCK_EX), 0);
  EXPECT_EQ(exitStatus(start()), 0);
  close(directory);
  EXPECT_EQ(slurp(resolver_), netsh::rewriteNameservers(kResolver, {"192.0.2.99"}));

  std::ofstream(resolver_) << kResolver;
  sh("ip addr flush dev v0");
  const auto before = kernelState();
  // Root's lock is machine-wide: held here, in a mount namespace of this test's own, it stalls
  // no other test running beside this one.
  ASSERT_EQ(unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(mount("tmpfs", "/run/lanvane", "tmpfs", 0, "mode=0700"), 0) << std::strerror(errno);
  ASSERT_EQ(netsh({"exec", script}).status, 0);  // makes the lock file
  std::ofstream(resolver_) << kResolver;
  sh("ip addr flush dev v0");
  const int lock = open("/run/lanvane/resolver.lock", O_RDWR | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  // While root's lock is held, exec waits before it changes anything...
  pid_t pid = start();
  usleep(300000);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "exec did not wait for the lock";
  EXPECT_EQ(kernelState(), before);
  // ...a termination signal ends the wait with nothing changed...
  kill(pid, SIGTERM);
  EXPECT_NE(exitStatus(pid), 0);
  EXPECT_EQ(kernelState(), before);
  // ...and so does the time running out.
  const auto late = netsh({"exec", script});
  EXPECT_EQ(late.status, 1);
  EXPECT_EQ(late.err,
            "netsh: another process has held the lock on /run/lanvane/resolver.lock for 10 s; "
            "nothing was changed\n");
  EXPECT_EQ(kernelState(), before);
  // Let go in time, and exec goes through.
  pid = start();
  usleep(300000);
  close(lock);
  EXPECT_EQ(exitStatus(pid), 0);
  EXPECT_EQ(slurp(resolver_), netsh::rewriteNameservers(kResolver, {"192.0.2.99"}));

  // A script read from standard input ("-") applies the same way.
  const auto again = run({"sh", "-c",
                          std::string(NETSH_BINARY) + " exec - <" + script + " && " + NETSH_BINARY +
                              " -f - <" + script});
  EXPECT_EQ(again.status, 0) << again.err;
}

}  // namespace

// exec --try: state B, a dump of A applied on trial. Only "yes" in time keeps A; no answer (the
// input ending, or the time running out) and any other answer put all of B back, the resolver
// file with its other lines included. The script may come framed on standard input, as the
// privileged netsh gets it.
TEST_F(NetshKernel, TrialKeepsOnlyWhatIsConfirmedInTime) {
  makeStateA();
  const auto dumpA = dump();
  const auto script = file("a.txt", dumpA);
  changeToStateB();
  const auto stateB = kernelState();
  const auto resolverB = slurp(resolver_);
  const std::string netsh = NETSH_BINARY;
  const std::string framed = "{ wc -c < " + script + "; cat " + script + "; ";
  const struct {
    const char* name;
    std::string command;
    const char* verdict;
  } cases[] = {
      {"input ends", netsh + " exec --try 5 " + script + " < /dev/null",
       "reverted: the input ended without \"yes\"; the previous configuration is back\n"},
      // The input stays open (a FIFO that this shell also holds for writing) until netsh has
      // ended, however long the apply takes: only the time can run out.
      {"time runs out",
       "d=$(mktemp -d) && mkfifo \"$d/in\" && exec 4<>\"$d/in\" && " + netsh + " exec --try 1 " +
           script + " <\"$d/in\"; s=$?; rm -r \"$d\"; exit $s",
       "reverted: no \"yes\" came in time; the previous configuration is back\n"},
      {"another answer, framed", framed + "echo no; } | " + netsh + " exec --try 5 -",
       "reverted: the answer was not \"yes\"; the previous configuration is back\n"},
      {"yes, framed", framed + "echo YES; } | " + netsh + " exec --strict --try 5 -", "kept\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run({"sh", "-c", c.command});
    const auto said = result.out.substr(result.out.find('\n') + 1);
    EXPECT_TRUE(result.out.starts_with("applied; answer \"yes\" within ")) << result.out;
    EXPECT_EQ(said, c.verdict) << result.err;
    if (std::string_view(c.verdict) == "kept\n") {
      EXPECT_EQ(result.status, 0) << result.err;
      EXPECT_EQ(dump(), dumpA);
    } else {
      EXPECT_EQ(result.status, 1);
      EXPECT_EQ(kernelState(), stateB);
      EXPECT_EQ(slurp(resolver_), resolverB);
    }
  }
  // A framed script that never comes is waited for a bounded time.
  const auto kept = kernelState();
  const auto silent = run({"sh", "-c", "sleep 15 | " + netsh + " exec --try 5 -"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_EQ(silent.err, "netsh: cannot read standard input: the script did not come within 10 s\n");
  EXPECT_EQ(kernelState(), kept);
  // A length has one form, and an empty script is no frame: each is refused before anything.
  const std::string headers[] = {"0", "00", "0" + std::to_string(dumpA.size()), "+1", " 1", ""};
  for (const auto& header : headers) {
    SCOPED_TRACE(header);
    const auto refused = run({"sh", "-c",
                              "{ echo '" + header + "'; cat " + script + "; echo yes; } | " +
                                  netsh + " exec --try 5 -"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "netsh: cannot read standard input: the input does not start with the script's "
              "length on a line (1 to 16777216 bytes, in decimal without leading zeros)\n");
    EXPECT_EQ(refused.out, "");
  }
  EXPECT_EQ(kernelState(), kept);
}

// The way to the privileged side on trial: the script goes framed through a pipe and the
// answer follows it. Confirmed, it is kept; when the unprivileged relay dies once the change is
// applied, the privileged netsh (here run by a stand-in for pkexec) sees its input end and puts
// everything back on its own.
TEST_F(NetshKernel, ThePrivilegedSideOfATrialHoldsTheWayBack) {
  makeStateA();
  const auto script = file("a.txt", dump());
  changeToStateB();
  const auto stateB = kernelState();
  // The relay names itself (here: this test) as the program to run; the stand-in runs netsh.
  const auto pkexec = file("pkexec",
                           "#!/bin/sh\n[ \"$1\" = --keep-cwd ] || exit 99\nshift 2\n"
                           "exec \"$NETSH_BINARY_FOR_TEST\" \"$@\"\n");
  ASSERT_EQ(chmod(pkexec.c_str(), 0755), 0);
  const auto outPath = dir_ + "/trial.out";
  for (const bool relayDies : {true, false}) {
    SCOPED_TRACE(relayDies ? "relay killed" : "confirmed");
    // Emptied here, not in the relay: what the last round said must not be read as this one's.
    std::filesystem::remove(outPath);
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t relay = fork();
    if (relay == 0) {
      dup2(answer[0], STDIN_FILENO);
      close(answer[1]);
      const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      dup2(out, STDOUT_FILENO);
      setenv("NETSH_BINARY_FOR_TEST", NETSH_BINARY, 1);
      _exit(netsh::execPrivileged(script, 30, std::cerr, pkexec));
    }
    close(answer[0]);
    const auto said = [&] { return slurp(outPath); };
    for (int i = 0; i < 100 && said().find("applied") == std::string::npos; ++i) usleep(100000);
    ASSERT_NE(said().find("applied"), std::string::npos) << said();
    if (relayDies) {
      kill(relay, SIGKILL);
      for (int i = 0; i < 100 && said().find("reverted") == std::string::npos; ++i) usleep(100000);
      EXPECT_NE(said().find("reverted: the input ended without \"yes\""), std::string::npos)
          << said();
      EXPECT_EQ(kernelState(), stateB);
    } else {
      ASSERT_EQ(write(answer[1], "yes\n", 4), 4);
    }
    close(answer[1]);
    int status = 0;
    waitpid(relay, &status, 0);
    if (!relayDies) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said();
      EXPECT_NE(said().find("\nkept\n"), std::string::npos) << said();
      EXPECT_NE(kernelState(), stateB);
    }
  }
}

// A trial whose netsh is killed outright (SIGKILL: no signal handler runs) at any moment, during
// the apply or while it waits for the answer, still ends in one of its two outcomes: its watchdog
// puts the previous configuration back, unless "yes" was already taken.
TEST_F(NetshKernel, ATrialOutlivesItsNetsh) {
  // Large enough that the apply takes a while, so that kills land inside it too.
  std::string text = "pushd interface ip\n";
  text += "set address name=\"v0\" source=static addr=10.0.0.1 mask=255.255.255.0\n";
  for (int i = 0; i < 400; ++i) {
    text += "add route prefix=10." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250) +
            ".0/24 interface=\"v0\" nexthop=10.0.0.5 metric=7\n";
  }
  text += "set dns name=\"v0\" source=static addr=192.0.2.77\npopd\n";
  const auto script = file("big.txt", text);
  makeStateA();
  const auto before = kernelState();

  struct Trial {
    pid_t pid = -1;
    int answer = -1;  // its standard input
    int said = -1;    // its standard output, held by the watchdog too
  };
  const auto start = [&] {
    int in[2];
    int out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    Trial trial;
    trial.pid = fork();
    if (trial.pid == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      execl(NETSH_BINARY, NETSH_BINARY, "exec", "--try", "30", script.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    trial.answer = in[1];
    trial.said = out[0];
    return trial;
  };
  // Everything said until the last holder of the output (netsh, then its watchdog) is gone.
  const auto readAll = [](int fd, const std::string& until = {}) {
    std::string said;
    char buffer[256];
    for (;;) {
      pollfd ready{fd, POLLIN, 0};
      if (poll(&ready, 1, 30000) != 1) break;
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got <= 0) break;
      said.append(buffer, static_cast<std::size_t>(got));
      if (!until.empty() && said.find(until) != std::string::npos) break;
    }
    return said;
  };
  const auto kill9 = [](const Trial& trial) {
    kill(trial.pid, SIGKILL);
    int status = 0;
    waitpid(trial.pid, &status, 0);
  };

  // Killed while it waits for the answer: the watchdog says so and puts everything back.
  {
    const auto trial = start();
    ASSERT_NE(readAll(trial.said, "applied").find("applied"), std::string::npos);
    EXPECT_NE(kernelState(), before);
    kill9(trial);
    EXPECT_EQ(readAll(trial.said),
              "reverted: netsh ended before the trial did; the previous configuration is back\n");
    EXPECT_EQ(kernelState(), before);
    EXPECT_EQ(slurp(resolver_), kResolver);
    close(trial.answer);
    close(trial.said);
  }
  // Killed during the apply, at several moments: back every time.
  for (const int delayMs : {2, 5, 10, 20, 40, 80}) {
    SCOPED_TRACE(delayMs);
    const auto trial = start();
    usleep(static_cast<useconds_t>(delayMs) * 1000);
    kill9(trial);
    readAll(trial.said);
    EXPECT_EQ(kernelState(), before);
    EXPECT_EQ(slurp(resolver_), kResolver);
    close(trial.answer);
    close(trial.said);
  }
  // Killed once "yes" is taken: kept.
  {
    const auto trial = start();
    ASSERT_NE(readAll(trial.said, "applied").find("applied"), std::string::npos);
    ASSERT_TRUE(files::writeAll(trial.answer, "yes\n"));
    EXPECT_NE(readAll(trial.said, "kept").find("kept"), std::string::npos);
    kill9(trial);
    const auto kept = kernelState();
    EXPECT_NE(kept, before);
    EXPECT_EQ(readAll(trial.said), "");
    EXPECT_EQ(kernelState(), kept);
    close(trial.answer);
    close(trial.said);
  }
}

namespace {

// What `ip -d -j` says of the addresses, routes of every table, rules and links, each list in
// a fixed order, without the protocol tags (netsh makes its routes and rules "static") and
// without lifetimes that are running out (only forever and 0 are kept).
const char* const kNormalizer = R"(import json, subprocess
def norm(x):
    if isinstance(x, dict):
        return {k: norm(v) for k, v in x.items() if k != "protocol" and not (
            k in ("valid_life_time", "preferred_life_time") and v not in (0, 4294967295))}
    if isinstance(x, list):
        return sorted((norm(v) for v in x), key=lambda v: json.dumps(v, sort_keys=True))
    return x
for args in (["addr"], ["route", "show", "table", "all"], ["-6", "route", "show", "table", "all"],
             ["rule"], ["-6", "rule"], ["link"]):
    out = subprocess.run(["ip", "-d", "-j"] + args, capture_output=True, text=True,
                         check=True).stdout
    print(" ".join(args), json.dumps(norm(json.loads(out or "[]")), sort_keys=True, indent=1))
)";

// The lines of a text, as a multiset.
std::multiset<std::string> linesOf(const std::string& text) {
  std::multiset<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// What `after` has more than `before`, and what it has less, line by line.
std::pair<std::vector<std::string>, std::vector<std::string>> lineChanges(
    const std::string& before, const std::string& after) {
  const auto a = linesOf(before);
  const auto b = linesOf(after);
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(removed));
  return {added, removed};
}

class NetshKernelState : public NetshKernel {
 protected:
  void SetUp() override {
    NetshKernel::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    normalizer_ = file("normalize.py", kNormalizer);
    sh("ip link set lo up");
    base();
  }

  // v0 and its peer v1 with an address of each family: gateways of both are reachable.
  void base() {
    sh("ip addr add 10.0.0.1/24 dev v0 && ip addr add 10.1.0.1/24 dev v1 && "
       "ip -6 addr add 2001:db8:a::1/64 dev v0");
  }

  // The kernel's whole IP state, normalized (see kNormalizer).
  std::string everything() {
    const auto result = run({"python3", normalizer_});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  // Takes away what a profile can set: addresses, routes of the tables used, rules but the
  // kernel's defaults, v0's MTU and IPv6 settings; then the links come up again with their
  // link-local addresses only.
  void flush() {
    sh("ip addr flush dev v0 && ip addr flush dev v1 && "
       "for t in main 100; do ip -4 route flush table $t; ip -6 route flush table $t; "
       "for k in blackhole unreachable prohibit throw; do ip -4 route flush table $t type $k; "
       "ip -6 route flush table $t type $k; done; done; "
       "ip rule flush && ip -6 rule flush && "
       "ip rule add priority 32766 table main protocol kernel && "
       "ip rule add priority 32767 table default protocol kernel && "
       "ip -6 rule add priority 32766 table main protocol kernel && "
       "ip link set v0 mtu 1500 && echo 1 > /proc/sys/net/ipv6/conf/v0/accept_ra && "
       "ip link set v0 down && ip link set v1 down && ip link set v0 up && ip link set v1 up");
  }

  std::string normalizer_;
};

// Each kind of state that a profile can now hold survives dump, flush and exec exactly, and
// the second exec finds nothing to change.
TEST_F(NetshKernelState, EveryKindOfStateRoundTrips) {
  struct Case {
    const char* title;
    std::string commands;
  };
  const std::vector<Case> cases{
      {"routes through no interface",
       "ip route add blackhole 10.66.0.0/16 && ip route add unreachable 10.67.0.0/16 && "
       "ip route add prohibit 10.68.0.0/16 && ip route add throw 10.69.0.0/16 table 100 && "
       "ip -6 route add blackhole 2001:db8:66::/48 && "
       "ip -6 route add unreachable 2001:db8:67::/48 && "
       "ip -6 route add prohibit 2001:db8:68::/48 metric 5 && "
       "ip -6 route add throw 2001:db8:69::/48 table 100"},
      {"routes in another table",
       "ip route add 10.70.0.0/16 via 10.0.0.9 table 100 && "
       "ip route add default via 10.0.0.254 table 100 && "
       "ip -6 route add 2001:db8:70::/48 via 2001:db8:a::9 table 100"},
      {"rules",
       "ip rule add priority 1000 from 10.0.0.0/24 table 100 && "
       "ip rule add priority 1001 not fwmark 0x10/0xff iif v0 table 100 && "
       "ip rule add priority 1002 to 10.99.0.0/16 tos 0x10 oif v1 unreachable && "
       "ip -6 rule add priority 1003 to 2001:db8::/32 prohibit && "
       "ip -6 rule add priority 1004 from 2001:db8:a::/64 fwmark 7 table 100"},
      {"route type of service and limits",
       "ip route add 10.71.0.0/16 via 10.0.0.9 tos 0x10 && "
       "ip route add 10.72.0.0/16 via 10.0.0.9 mtu 1400 advmss 1300 initcwnd 10 && "
       "ip -6 route add 2001:db8:72::/48 via 2001:db8:a::9 mtu 1400 advmss 1200"},
      {"IPv6 router preference",
       "ip -6 route add 2001:db8:c::/48 via 2001:db8:a::9 pref high && "
       "ip -6 route add 2001:db8:d::/48 via 2001:db8:a::9 pref low"},
      {"IPv4 multipath with weights",
       "ip route add 10.202.0.0/16 nexthop via 10.0.0.7 dev v0 weight 2 "
       "nexthop via 10.1.0.7 dev v1 weight 3 && "
       "ip route add default metric 9 nexthop via 10.0.0.8 weight 1 nexthop via 10.0.0.9 weight 4"},
      {"address flags, metric, label, broadcast",
       "ip addr add 10.3.0.1/24 dev v0 noprefixroute && "
       "ip addr add 10.4.0.1/24 dev v0 metric 50 label v0:x brd 10.4.0.255 && "
       "ip -6 addr add 2001:db8:b::1/64 dev v0 nodad home && "
       "ip -6 addr add 2001:db8:e::1/64 dev v0 noprefixroute metric 77"},
      {"preferred lifetime 0",
       "ip addr add 10.5.0.1/24 dev v0 preferred_lft 0 && "
       "ip -6 addr add 2001:db8:f::1/64 dev v0 preferred_lft 0"},
      {"link MTU", "ip link set v0 mtu 1400"},
      {"router discovery off", "echo 0 > /proc/sys/net/ipv6/conf/v0/accept_ra"},
  };
  // Rules that select by firewall mark are a program's unless the interfaces file says they are
  // the configurations' (see NetshKernelState.TunnelsRulesAndTablesAreLeftAlone).
  const auto rules = file("interfaces", "include rule 1001\ninclude rule 1004\n");
  ASSERT_EQ(setenv("NETSH_INTERFACES", rules.c_str(), 1), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    sh(c.commands);
    const auto before = everything();
    const auto script = file("round.txt", dump());
    flush();
    ASSERT_NE(everything(), before);
    auto result = netsh({"exec", script});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(everything(), before) << slurp(script);
    result = netsh({"exec", script});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_NE(result.err.find("nothing to change"), std::string::npos) << result.err;
    flush();
    base();
  }
  unsetenv("NETSH_INTERFACES");
}

// A route's protocol tag and an IPv6 route's lifetime survive dump, flush and exec: the tag as
// proto= (a default gateway with a tag of its own too, as a route line), the lifetime as
// validlifetime= with the seconds left; boot, what "ip route add" gives, comes back static. A
// dump without them (as every older one) writes static, permanent routes.
TEST_F(NetshKernelState, ProtocolTagsAndRouteLifetimesAreKept) {
  sh("ip route add 10.73.0.0/16 via 10.0.0.9 proto 99 && "
     "ip route add default via 10.0.0.254 metric 7 proto 186 && "
     "ip route add 10.74.0.0/16 via 10.0.0.9 proto boot && "
     "ip -6 route add 2001:db8:73::/48 via 2001:db8:a::9 expires 600 && "
     "ip -6 route add 2001:db8:74::/48 via 2001:db8:a::9 proto 99");
  const auto text = dump();
  for (const char* line :
       {"add route prefix=10.73.0.0/16 interface=\"v0\" nexthop=10.0.0.9 metric=0 proto=99\n",
        "add route prefix=0.0.0.0/0 interface=\"v0\" nexthop=10.0.0.254 metric=7 proto=186\n",
        "add route prefix=10.74.0.0/16 interface=\"v0\" nexthop=10.0.0.9 metric=0\n",
        "add route prefix=2001:db8:74::/48 interface=\"v0\" nexthop=2001:db8:a::9 metric=1024 "
        "proto=99\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  }
  const auto lifetime = text.find(
      "add route prefix=2001:db8:73::/48 interface=\"v0\" nexthop=2001:db8:a::9 metric=1024 "
      "validlifetime=");
  ASSERT_NE(lifetime, std::string::npos) << text;
  const auto seconds = std::stoul(text.substr(text.find("validlifetime=", lifetime) + 14));
  EXPECT_GT(seconds, 500u);
  EXPECT_LE(seconds, 600u);

  const auto script = file("tags.txt", text);
  EXPECT_NE(netsh({"exec", script}).err.find("nothing to change"), std::string::npos);
  flush();
  auto result = netsh({"exec", script});
  ASSERT_EQ(result.status, 0) << result.err;
  // The routes, the seconds left of lifetimes aside.
  const auto routesNow = [&] {
    return run({"sh", "-c",
                "{ ip -N route show; ip -N -6 route show; } | sed 's/expires [0-9]*sec/expires/'"})
        .out;
  };
  const auto routes = routesNow();
  for (const char* route : {"10.73.0.0/16 via 10.0.0.9 dev v0 proto 99 ",
                            "default via 10.0.0.254 dev v0 proto 186 metric 7 ",
                            "10.74.0.0/16 via 10.0.0.9 dev v0 proto 4 ",
                            "2001:db8:74::/48 via 2001:db8:a::9 dev v0 proto 99 metric 1024 "}) {
    EXPECT_NE(routes.find(route), std::string::npos) << route << "\n" << routes;
  }
  EXPECT_NE(routes.find("2001:db8:73::/48 via 2001:db8:a::9 dev v0 proto 4 metric 1024 "
                        "expires "),
            std::string::npos)
      << routes;
  result = netsh({"exec", script});
  EXPECT_NE(result.err.find("nothing to change"), std::string::npos) << result.err;

  // A refused switch that took the routes away puts them back with their tags and lifetimes.
  result = run({"sh", "-c",
                "grep -v 'proto=\\|validlifetime=' " + script +
                    " | sed 's|^add route prefix=10.74.0.0/16 .*|add route prefix=10.50.0.0/16 "
                    "interface=\"v1\" nexthop=192.0.2.1 metric=3|' > " +
                    script + ".refused && " + NETSH_BINARY + " exec " + script + ".refused"});
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(result.err.ends_with(
      "netsh: nothing was changed: the interfaces were put back as they were\n"))
      << result.err;
  EXPECT_EQ(routesNow(), routes);

  // The same dump without tags and lifetimes: static, permanent routes.
  result = run({"sh", "-c",
                "sed 's/ proto=[0-9]*//; s/ validlifetime=[0-9]*//' " + script + " > " + script +
                    ".old && " + NETSH_BINARY + " exec " + script + ".old"});
  ASSERT_EQ(result.status, 0) << result.err;
  const auto plain = routesNow();
  EXPECT_EQ(plain.find("proto 99"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("proto 186"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("expires"), std::string::npos) << plain;
  EXPECT_NE(plain.find("2001:db8:73::/48 via 2001:db8:a::9 dev v0 proto 4 metric 1024 "),
            std::string::npos)
      << plain;
}

// A static-only IPv6 profile leaves nothing of router advertisements: the SLAAC address (one
// with a lifetime) and the route of protocol "ra" go; with router discovery on, they stay.
TEST_F(NetshKernelState, RouterDiscoveryOffTakesWhatRoutersGave) {
  struct Case {
    const char* mode;
    bool stays;
    const char* acceptRa;
  };
  for (const auto& c : {Case{"disabled", false, "0\n"}, Case{"enabled", true, "1\n"}}) {
    SCOPED_TRACE(c.mode);
    sh("ip -6 addr add 2001:db8:a::5/64 dev v0 valid_lft 3600 preferred_lft 1800 && "
       "ip -6 route add default via fe80::1 dev v0 proto ra && "
       "ip -6 route add 2001:db8:77::/48 via fe80::1 dev v0 proto ra");
    const auto script = file("ra.txt", std::string("pushd interface ipv6\nset interface "
                                                   "interface=\"v0\" routerdiscovery=") +
                                           c.mode + "\n");
    auto result = netsh({"exec", script});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto state = run({"sh", "-c", "ip -6 addr show dev v0; ip -6 route show"}).out;
    EXPECT_EQ(has(state, "2001:db8:a::5/64"), c.stays) << state;
    EXPECT_EQ(has(state, "default via fe80::1"), c.stays) << state;
    EXPECT_EQ(has(state, "2001:db8:77::/48"), c.stays) << state;
    EXPECT_TRUE(has(state, "2001:db8:a::1/64")) << state;
    EXPECT_EQ(slurp("/proc/sys/net/ipv6/conf/v0/accept_ra"), c.acceptRa);
    result = netsh({"exec", script});
    EXPECT_NE(result.err.find("nothing to change"), std::string::npos) << result.err;
    flush();
    base();
  }
}

// A script that resets no interface edits: what it does not name stays, on its interface (the
// other family too) and on the machine.
TEST_F(NetshKernelState, AddOnlyAndDeleteOnlyScriptsKeepTheRest) {
  sh("ip addr add 10.0.0.7/24 dev v0 && ip addr add 10.2.0.1/16 dev v0 && "
     "ip -6 addr add 2001:db8:b::1/64 dev v0 && ip route add default via 10.0.0.254 && "
     "ip route add 10.9.0.0/16 via 10.0.0.5 metric 7 && "
     "ip -6 route add 2001:db8:1::/48 via 2001:db8:a::5 && "
     "ip route add blackhole 10.66.0.0/16 && ip rule add priority 1000 from 10.0.0.0/24 table 100 "
     "&& "
     "ip -6 rule add priority 1001 to 2001:db8::/32 prohibit");
  struct Case {
    const char* title;
    const char* lines;
    std::vector<std::string> added;
    std::vector<std::string> removed;
  };
  const std::vector<Case> cases{
      {"add an address",
       "pushd interface ip\nadd address name=\"v0\" addr=10.0.0.3 mask=255.255.255.0\n",
       {"add address name=\"v0\" addr=10.0.0.3 mask=255.255.255.0"},
       {}},
      {"delete an address",
       "pushd interface ip\ndelete address name=\"v0\" addr=10.0.0.7\n",
       {},
       {"add address name=\"v0\" addr=10.0.0.7 mask=255.255.255.0"}},
      {"add a route",
       "pushd interface ip\nadd route prefix=10.8.0.0/16 interface=\"v0\" nexthop=10.0.0.5\n",
       {"add route prefix=10.8.0.0/16 interface=\"v0\" nexthop=10.0.0.5 metric=0"},
       {}},
      {"add a rule",
       "pushd interface ip\nadd rule priority=1005 from=10.1.0.0/16 table=100\n",
       {"add rule priority=1005 from=10.1.0.0/16 table=100"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto before = dump();
    const auto result = netsh({"exec", file("edit.txt", c.lines)});
    EXPECT_EQ(result.status, 0) << result.err;
    const auto after = dump();
    const auto [added, removed] = lineChanges(before, after);
    EXPECT_EQ(added, c.added) << after;
    EXPECT_EQ(removed, c.removed) << after;
  }
}

// A script that resets an interface describes the whole machine: rules and routes through no
// interface that it does not list go, but the kernel's default rules and the rules of an
// interface that another program runs (a bridge) stay, and the dump does not list those.
TEST_F(NetshKernelState, AResetScriptLeavesOtherProgramsRulesAlone) {
  sh("ip link add br9 type bridge && ip rule add priority 1500 iif br9 table 100 && "
     "ip -6 rule add priority 1501 oif br9 table 100 && "
     "ip rule add priority 1000 from 10.0.0.0/24 table 100 && ip route add blackhole 10.66.0.0/16");
  const auto text = dump();
  EXPECT_TRUE(has(text, "add rule priority=1000 from=10.0.0.0/24 table=100\n")) << text;
  EXPECT_FALSE(has(text, "br9\" table")) << text;
  const auto result = netsh({"exec", file("reset.txt",
                                          "pushd interface ip\n"
                                          "set address name=\"v0\" source=static addr=10.0.0.1 "
                                          "mask=255.255.255.0\n")});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto rules = run({"sh", "-c", "ip rule; ip -6 rule; ip route show type blackhole"}).out;
  for (const char* kept :
       {"1500:\tfrom all iif br9 lookup 100", "1501:\tfrom all oif br9 lookup 100",
        "32766:\tfrom all lookup main", "32767:\tfrom all lookup default"}) {
    EXPECT_TRUE(has(rules, kept)) << kept << "\nnot in\n" << rules;
  }
  EXPECT_FALSE(has(rules, "1000:")) << rules;
  EXPECT_FALSE(has(rules, "blackhole")) << rules;
}

// A listed address whose subnet route was taken away by hand gets it back as the kernel makes
// it (the secondary of its subnet is not touched), and a gateway through it then applies; a
// trial that is not confirmed leaves the route missing, as it was.
TEST_F(NetshKernelState, AnAddressGetsItsSubnetRouteBack) {
  sh("ip addr add 10.0.0.7/24 dev v0 && ip route del 10.0.0.0/24 dev v0 && "
     "ip -6 route del 2001:db8:a::/64 dev v0");
  const auto script = file("gw.txt",
                           "pushd interface ip\n"
                           "set address name=\"v0\" source=static addr=10.0.0.1 "
                           "mask=255.255.255.0 gateway=10.0.0.254 gwmetric=0\n"
                           "add address name=\"v0\" addr=10.0.0.7 mask=255.255.255.0\n"
                           "popd\npushd interface ipv6\n"
                           "add address interface=\"v0\" address=2001:db8:a::1/64\n"
                           "add route prefix=::/0 interface=\"v0\" nexthop=2001:db8:a::ff\n");
  // A trial that is not confirmed takes them away again.
  const auto before = everything();
  const auto trial =
      run({"sh", "-c", std::string(NETSH_BINARY) + " exec --try 5 " + script + " < /dev/null"});
  EXPECT_EQ(trial.status, 1) << trial.err;
  EXPECT_EQ(everything(), before);

  const auto result = netsh({"exec", script});
  EXPECT_EQ(result.status, 0) << result.err;
  const auto state = run({"sh", "-c", "ip addr show dev v0; ip route; ip -6 route"}).out;
  for (const char* part :
       {"10.0.0.0/24 dev v0 proto kernel scope link src 10.0.0.1", "default via 10.0.0.254 dev v0",
        "2001:db8:a::/64 dev v0 proto kernel metric 256", "default via 2001:db8:a::ff dev v0",
        "inet 10.0.0.7/24 scope global "
        "secondary v0"}) {
    EXPECT_TRUE(has(state, part)) << part << "\nnot in\n" << state;
  }
  EXPECT_NE(netsh({"exec", script}).err.find("nothing to change"), std::string::npos);
}

// What a switch changes beyond addresses and routes (MTU, router discovery, address flags, rules,
// routes through no interface) comes back whole when the trial is not confirmed, and when its
// netsh is killed (by the watchdog).
TEST_F(NetshKernelState, ATrialPutsTheWholeStateBack) {
  sh("ip addr add 10.4.0.1/24 dev v0 metric 5 && ip route add blackhole 10.66.0.0/16 && "
     "ip rule add priority 1000 from 10.0.0.0/24 table 100 && "
     "ip -6 rule add priority 1001 to 2001:db8::/32 prohibit && "
     "ip route add 10.70.0.0/16 via 10.0.0.9 table 100");
  const auto before = everything();
  const auto script = file("t.txt",
                           "pushd interface ip\n"
                           "set address name=\"v0\" source=static addr=10.0.0.1 "
                           "mask=255.255.255.0\n"
                           "add address name=\"v0\" addr=10.4.0.1 mask=255.255.255.0 metric=9\n"
                           "set subinterface interface=\"v0\" mtu=1400\n"
                           "add route prefix=10.67.0.0/16 type=unreachable\n"
                           "add rule priority=1002 from=10.1.0.0/16 table=100\n"
                           "popd\npushd interface ipv6\n"
                           "set interface interface=\"v0\" routerdiscovery=disabled\n"
                           "add address interface=\"v0\" address=2001:db8:a::1/64\n");
  // Not confirmed: the input ends.
  auto result =
      run({"sh", "-c", std::string(NETSH_BINARY) + " exec --try 5 " + script + " < /dev/null"});
  EXPECT_EQ(result.status, 1) << result.err;
  EXPECT_TRUE(result.out.starts_with("applied")) << result.out << result.err;
  EXPECT_EQ(everything(), before);

  // Killed while it waits: the watchdog puts it back.
  int in[2];
  int out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execl(NETSH_BINARY, NETSH_BINARY, "exec", "--try", "30", script.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // Everything said until the last holder of the output (netsh, then its watchdog) is gone;
  // netsh is killed once it said that the switch is applied.
  std::string said;
  bool killed = false;
  char buffer[256];
  for (;;) {
    pollfd ready{out[0], POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) break;
    const ssize_t got = read(out[0], buffer, sizeof buffer);
    if (got <= 0) break;
    said.append(buffer, static_cast<std::size_t>(got));
    if (!killed && said.find("applied") != std::string::npos) {
      killed = true;
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
  }
  if (!killed) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(killed) << said;
  EXPECT_NE(said.find("reverted: netsh ended before the trial did"), std::string::npos) << said;
  EXPECT_EQ(everything(), before);
  close(in[1]);
  close(out[0]);
}

}  // namespace

// wg-quick's and tailscale's rules and tables, exactly as they make them, on tun devices held
// open by a process (this kernel may lack wireguard). Everything they made is theirs: the dump
// names it in one comment, exec of the fresh dump, of one taken before they came up and of an
// older one that lists a rule of theirs leave it byte for byte, and the traffic keeps going
// through the tunnel. The user's own table 100 stays the configuration's.
TEST_F(NetshKernelState, TunnelsRulesAndTablesAreLeftAlone) {
  const auto holder = file("tun.py",
                           "import fcntl, os, struct, sys, time\n"
                           "fds = []\n"
                           "for name in sys.argv[1:]:\n"
                           "    fd = os.open('/dev/net/tun', os.O_RDWR)\n"
                           "    fcntl.ioctl(fd, 0x400454ca, struct.pack('16sH', name.encode(), "
                           "0x0001 | 0x1000))\n"
                           "    fds.append(fd)\n"
                           "print('ready', flush=True)\n"
                           "time.sleep(3600)\n");
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun here";
  // The user's own policy routing: a table through v0, looked up for a source subnet.
  sh("ip route add default via 10.0.0.254 dev v0 table 100 && "
     "ip rule add from 10.1.0.0/16 table 100");
  const auto early = file("early.txt", dump());
  // A route through no interface made after that capture: applying it takes it away.
  sh("ip route add blackhole 10.66.0.0/16");

  const auto ready = file("ready", "");
  const pid_t tun = fork();
  if (tun == 0) {
    const int out = open(ready.c_str(), O_WRONLY | O_TRUNC);
    dup2(out, 1);
    execlp("python3", "python3", holder.c_str(), "wg0", "tailscale0", nullptr);
    _exit(127);
  }
  for (int i = 0; i < 200 && slurp(ready).find("ready") == std::string::npos; ++i) usleep(50000);
  ASSERT_NE(slurp(ready).find("ready"), std::string::npos) << "the tun devices did not come up";
  sh("ip link set wg0 up && ip link set tailscale0 up && ip addr add 10.200.0.2/32 dev wg0 && "
     "ip addr add 100.101.102.103/32 dev tailscale0");
  // wg-quick, both families.
  sh("ip -4 route add 0.0.0.0/0 dev wg0 table 51820 && "
     "ip -4 rule add not fwmark 51820 table 51820 && "
     "ip -4 rule add table main suppress_prefixlength 0 && "
     "ip -6 route add ::/0 dev wg0 table 51820 && "
     "ip -6 rule add not fwmark 51820 table 51820 && "
     "ip -6 rule add table main suppress_prefixlength 0");
  // tailscale, both families.
  for (const std::string family : {"-4", "-6"}) {
    sh("ip " + family + " rule add pref 5210 fwmark 0x80000/0xff0000 table main && " + "ip " +
       family + " rule add pref 5230 fwmark 0x80000/0xff0000 table default && " + "ip " + family +
       " rule add pref 5250 fwmark 0x80000/0xff0000 type unreachable && " + "ip " + family +
       " rule add pref 5270 table 52");
  }
  sh("ip route add 100.64.0.0/10 dev tailscale0 table 52 && "
     "ip route add 100.100.100.100 dev tailscale0 table 52 && "
     "ip route add throw 127.0.0.0/8 table 52 && "
     "ip -6 route add fd7a:115c:a1e0::/48 dev tailscale0 table 52");
  // Every rule and route as the kernel tells them, protocol tags included: as JSON, and a line
  // each (to tell what went).
  const auto rules = [&](const char* form) {
    const auto result =
        run({"sh", "-c",
             std::string("ip -d ") + form + " rule; ip -6 -d " + form + " rule; ip -d " + form +
                 " route show table all; ip -6 -d " + form + " route show table all"});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  };
  const auto raw = [&] { return rules("-j") + rules(""); };
  const auto routeGet = [&] { return run({"ip", "route", "get", "8.8.8.8"}).out; };
  ASSERT_NE(routeGet().find("dev wg0 table 51820"), std::string::npos) << routeGet();

  const auto text = dump();
  // wg-quick's rules have other priorities in IPv4, where the user's rule took 32765.
  const auto commentAt = text.find(
      "\n# Left alone, other programs' rules and routes: table 52 (routes through "
      "\"tailscale0\"), table 51820 (routes through \"wg0\"), rule 5210 (selects by firewall "
      "mark), rule 5230 (selects by firewall mark), rule 5250 (selects by firewall mark), rule "
      "5270 (looks up table 52, whose routes go through \"tailscale0\"), IPv4 rule 32763 (says "
      "more than a script can), IPv4 rule 32764 (looks up table 51820, whose routes go through "
      "\"wg0\"), IPv6 rule 32764 (says more than a script can), IPv6 rule 32765 (looks up table "
      "51820, whose routes go through \"wg0\")\n");
  EXPECT_NE(commentAt, std::string::npos) << text;
  std::string lines;  // the dump without its comments
  for (const auto& line : linesOf(text)) {
    if (!line.starts_with("#")) lines += line + "\n";
  }
  for (const char* theirs :
       {"5210", "5230", "5250", "5270", "51820", "table=52", "127.0.0.0/8", "wg0", "tailscale0"}) {
    EXPECT_EQ(lines.find(theirs), std::string::npos) << theirs << " in\n" << text;
  }
  EXPECT_NE(lines.find("add rule priority=32765 from=10.1.0.0/16 table=100"), std::string::npos)
      << text;

  // The fresh dump changes nothing, and leaves every rule and table byte for byte.
  const auto before = everything();
  const auto rawBefore = raw();
  const auto linesBefore = rules("");
  const auto fresh = file("fresh.txt", text);
  auto result = netsh({"exec", fresh});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "netsh: nothing to change: the machine already holds what " + fresh + " says\n");
  EXPECT_EQ(raw(), rawBefore);
  EXPECT_EQ(everything(), before);

  // The dump taken before the tunnels came up takes the blackhole route away, and only that.
  result = netsh({"exec", early});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  const auto [added, removed] = lineChanges(linesBefore, rules(""));
  EXPECT_TRUE(added.empty()) << testing::PrintToString(added);
  ASSERT_EQ(removed.size(), 1u) << testing::PrintToString(removed);
  EXPECT_TRUE(removed[0].starts_with("blackhole 10.66.0.0/16 ")) << removed[0];
  EXPECT_EQ(run({"ip", "route", "show", "type", "blackhole"}).out, "");
  EXPECT_NE(routeGet().find("dev wg0 table 51820"), std::string::npos) << routeGet();
  sh("ip route add blackhole 10.66.0.0/16");

  // A trial's way back puts back only what exec changed: what the tunnels do meanwhile stays.
  const auto trial =
      run({"sh", "-c",
           "d=" + dir_ + "; mkfifo $d/in; " + NETSH_BINARY + " exec --try 60 " + early +
               " <$d/in >$d/out 2>$d/err & pid=$!; exec 3>$d/in; "
               "for i in $(seq 600); do grep -q applied $d/out && break; sleep 0.1; done; "
               "ip rule add pref 5280 table 52 && ip -6 rule del pref 5210 && echo no >&3; "
               "wait $pid; echo status=$?; cat $d/out $d/err"});
  EXPECT_NE(trial.out.find("status=1"), std::string::npos) << trial.out;
  EXPECT_NE(trial.out.find("reverted"), std::string::npos) << trial.out;
  EXPECT_NE(run({"ip", "route", "show", "type", "blackhole"}).out, "");
  EXPECT_NE(run({"ip", "rule", "show", "pref", "5280"}).out, "") << "a tunnel's new rule went";
  EXPECT_EQ(run({"ip", "-6", "rule", "show", "pref", "5210"}).out, "")
      << "a rule the tunnel took away came back";
  sh("ip rule del pref 5280 && ip -6 rule add pref 5210 fwmark 0x80000/0xff0000 table main");
  EXPECT_EQ(raw(), rawBefore);

  // An older dump that lists a rule and a route of theirs is applied without them.
  const auto older = file("older.txt", text +
                                           "pushd interface ip\n"
                                           "add rule priority=5280 table=52\n"
                                           "add route prefix=10.99.0.0/16 type=throw table=52\n"
                                           "popd\n");
  result = netsh({"exec", older});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err,
            "netsh: warning: " + older +
                " lists rules and routes that other programs own, left alone: rule 5280 (looks "
                "up table 52, whose routes go through \"tailscale0\"), throw 10.99.0.0/16 table "
                "52 (in table 52, whose routes go through \"tailscale0\") "
                "(/etc/lanvane/interfaces can change that)\nnetsh: nothing to change: the "
                "machine already holds what " +
                older + " says\n");
  EXPECT_EQ(raw(), rawBefore);

  // The interfaces file decides first: table 52 the configurations', table 100 a program's.
  const auto rule = file("interfaces", "include table 52\nexclude table 100\n");
  ASSERT_EQ(setenv("NETSH_INTERFACES", rule.c_str(), 1), 0);
  const auto overridden = dump();
  unsetenv("NETSH_INTERFACES");
  EXPECT_NE(overridden.find("add rule priority=5270 table=52\n"), std::string::npos) << overridden;
  EXPECT_NE(overridden.find("add route prefix=127.0.0.0/8 metric=0 type=throw table=52"),
            std::string::npos)
      << overridden;
  EXPECT_EQ(overridden.find("table 52 (routes through"), std::string::npos) << overridden;
  EXPECT_EQ(overridden.find("priority=32765 from=10.1.0.0/16"), std::string::npos) << overridden;
  EXPECT_NE(overridden.find("rule 32765 (looks up table 100, excluded in " + rule + ")"),
            std::string::npos)
      << overridden;
  // And the tunnels' table still says where the traffic goes.
  EXPECT_NE(routeGet().find("dev wg0 table 51820"), std::string::npos) << routeGet();
  kill(tun, SIGTERM);
  waitpid(tun, nullptr, 0);
}
