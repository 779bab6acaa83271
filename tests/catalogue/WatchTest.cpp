// SPDX-License-Identifier: GPL-3.0-or-later
// status::Watch against the real kernel and file system: each case in a fresh private network
// namespace (as "unshare -n" makes), with the resolver file under the test's own directory
// ($NETSH_RESOLV_CONF), so the machine's own network and /etc/resolv.conf are never touched.
#include "catalogue/Watch.h"

#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace {

using namespace testsupport;

struct Step {
  const char* action;  // a shell command, run in the working directory
  bool machine;
  bool catalogue;
  // Nothing else is on its way: the descriptor must be quiet once take() has read it (not so
  // after a link changes, which the kernel tells again once it has settled the link's state).
  bool quietAfter = true;
};

struct Case {
  const char* name;
  const char* setup;  // before the watch starts
  std::vector<Step> steps;
};

class WatchTest : public TempDirTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make private network namespaces";
    TempDirTest::SetUp();
    if (const char* old = std::getenv("NETSH_RESOLV_CONF")) previousResolver_ = old;
    resolver_ = (root_ / "etc" / "resolv.conf").string();
    setenv("NETSH_RESOLV_CONF", resolver_.c_str(), 1);
    setenv("ROOT", root_.c_str(), 1);
  }

  void TearDown() override {
    if (previousResolver_) {
      setenv("NETSH_RESOLV_CONF", previousResolver_->c_str(), 1);
    } else {
      unsetenv("NETSH_RESOLV_CONF");
    }
    unsetenv("ROOT");
    if (!root_.empty()) TempDirTest::TearDown();
  }

  // A network namespace of its own, holding only a loopback that is down.
  static bool freshNamespace() {
    if (unshare(CLONE_NEWNET) == 0) return true;
    ADD_FAILURE() << "cannot make a private network namespace: " << std::strerror(errno);
    return false;
  }

  static void sh(const std::string& command) {
    ASSERT_EQ(std::system(("set -e; " + command).c_str()), 0) << command;
  }

  static bool readable(const status::Watch& watch, int timeoutMs) {
    pollfd fd{watch.fd(), POLLIN, 0};
    return poll(&fd, 1, timeoutMs) == 1;
  }

  // Reads what setting up left on its way (a link's state is told again once settled).
  static void settle(status::Watch& watch) {
    for (int i = 0; i < 20 && readable(watch, 300); ++i) watch.take();
  }

  std::string resolver_;
  std::optional<std::string> previousResolver_;
};

TEST_F(WatchTest, TellsWhatChangedAndNothingElse) {
  const std::string dummy =
      "ip link add d0 type veth peer name d1 && ip link set d1 up && ip link set d0 up";
  const std::string withAddress = dummy + " && ip addr add 10.1.0.1/24 dev d0";
  const std::string resolver =
      "mkdir -p $ROOT/etc && echo 'nameserver 10.0.0.1' > $NETSH_RESOLV_CONF";
  const std::string catalogue = "mkdir config && echo '[GLOBAL]' > config/config.ini";
  const std::string both = resolver + " && " + catalogue;
  const Case cases[] = {
      {"address", dummy.c_str(), {{"ip addr add 10.1.0.1/24 dev d0", true, false, false}}},
      {"IPv6 address",
       dummy.c_str(),
       {{"ip -6 addr add 2001:db8:1::1/64 dev d0 nodad", true, false, false}}},
      {"route", withAddress.c_str(), {{"ip route add 10.9.0.0/16 via 10.1.0.2", true, false}}},
      {"IPv6 route", dummy.c_str(), {{"ip -6 route add 2001:db8:9::/64 dev d0", true, false}}},
      {"rule", "true", {{"ip rule add from 10.5.0.0/16 table 7", true, false}}},
      {"IPv6 rule", "true", {{"ip -6 rule add from 2001:db8:5::/48 table 7", true, false}}},
      {"link down and up",
       dummy.c_str(),
       {{"ip link set d0 down", true, false, false}, {"ip link set d0 up", true, false, false}}},
      {"resolver file rewritten in place",
       resolver.c_str(),
       {{"echo 'nameserver 10.0.0.2' > $NETSH_RESOLV_CONF", true, false},
        {"echo 'nameserver 10.0.0.3' >> $NETSH_RESOLV_CONF", true, false}}},
      {"resolver file replaced by a rename, then written again",
       resolver.c_str(),
       {{"echo x > $ROOT/etc/new && mv $ROOT/etc/new $NETSH_RESOLV_CONF", true, false},
        {"echo 'nameserver 10.0.0.4' > $NETSH_RESOLV_CONF", true, false},
        {"rm $NETSH_RESOLV_CONF", true, false}}},
      {"other files beside the resolver file and the catalogue",
       both.c_str(),
       {{"echo x > $ROOT/etc/hosts && mv $ROOT/etc/hosts $ROOT/etc/hosts2", false, false},
        {"echo x > other.ini && mkdir sub && rm -r sub other.ini", false, false},
        {"cat config/config.ini $NETSH_RESOLV_CONF > /dev/null", false, false}}},
      {"resolver file a link whose target changes",
       "mkdir -p $ROOT/etc $ROOT/run/a $ROOT/run/b && echo x > $ROOT/run/a/stub.conf && "
       "echo y > $ROOT/run/b/stub.conf && ln -s ../run/a/stub.conf $NETSH_RESOLV_CONF",
       {{"echo 'nameserver 10.0.0.5' > $ROOT/run/a/stub.conf", true, false},
        {"ln -sfn $ROOT/run/b/stub.conf $NETSH_RESOLV_CONF", true, false},
        {"echo 'nameserver 10.0.0.6' > $ROOT/run/b/stub.conf", true, false},
        {"echo 'nameserver 10.0.0.7' > $ROOT/run/a/stub.conf", false, false},
        {"rm -r $ROOT/run/b", true, false}}},
      {"resolver file whose directory comes later",
       "true",
       {{"mkdir -p $ROOT/etc", false, false},
        {"echo 'nameserver 10.0.0.8' > $NETSH_RESOLV_CONF", true, false},
        {"echo 'nameserver 10.0.0.9' > $NETSH_RESOLV_CONF", true, false}}},
      {"catalogue written by another process",
       catalogue.c_str(),
       {{"printf '[GLOBAL]\\r\\ncount=1\\r\\n' > config/config.ini", false, true},
        {"echo x > config/netconfig0.txt", false, true},
        {"mv config/netconfig0.txt config/netconfig1.txt", false, true},
        {"rm config/netconfig1.txt", false, true}}},
      {"catalogue directory made after the watch starts, removed, made again",
       "true",
       {{catalogue.c_str(), false, true},
        {"echo '[GLOBAL]' > config/config.ini", false, true},
        {"rm -r config", false, true},
        {"mkdir config", false, true},
        {"echo x > config/netconfig0.txt", false, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sh("rm -rf $ROOT/etc $ROOT/run config");
    if (!freshNamespace()) return;
    sh(c.setup);
    if (HasFatalFailure()) return;
    status::Watch watch;
    settle(watch);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.action);
      sh(step.action);
      if (HasFatalFailure()) return;
      // Events are queued by the very call that changes things: nothing is waited for when
      // none is expected.
      if (step.machine || step.catalogue) {
        EXPECT_TRUE(readable(watch, 5000));
      }
      const status::Watch::Changes changes = watch.take();
      EXPECT_EQ(changes.machine, step.machine);
      EXPECT_EQ(changes.catalogue, step.catalogue);
      if (step.quietAfter) {
        EXPECT_FALSE(readable(watch, 0)) << "take() left events unread";
      } else {
        settle(watch);
      }
    }
  }
}

TEST_F(WatchTest, QuietWhenNothingHappens) {
  ASSERT_TRUE(freshNamespace());
  sh("mkdir -p $ROOT/etc && echo 'nameserver 10.0.0.1' > $NETSH_RESOLV_CONF && mkdir config && "
     "echo '[GLOBAL]' > config/config.ini");
  status::Watch watch;
  EXPECT_FALSE(readable(watch, 0));
  const status::Watch::Changes changes = watch.take();
  EXPECT_FALSE(changes.any());
  // Still nothing after a read that found nothing.
  EXPECT_FALSE(readable(watch, 200));
}

// Through a real NetworkManager, in the namespaces tests/netsh/nm-namespace.sh makes (ctest runs
// this case through it as WatchThroughNetworkManager): nm1 starts on DHCP; its connection is
// moved to a static address, then given other DNS servers, and each is seen as the machine's
// change.
TEST(WatchThroughNetworkManager, SeesAConnectionChangedThroughNmcli) {
  if (!std::getenv("NM_TEST_HARNESS")) {
    GTEST_SKIP() << "runs through tests/netsh/nm-namespace.sh (ctest WatchThroughNetworkManager)";
  }
  const auto sh = [](const std::string& command) {
    return std::system((command + " >/dev/null").c_str());
  };
  const auto readable = [](const status::Watch& watch, int timeoutMs) {
    pollfd fd{watch.fd(), POLLIN, 0};
    return poll(&fd, 1, timeoutMs) == 1;
  };
  const auto settle = [&](status::Watch& watch) {
    for (int i = 0; i < 20 && readable(watch, 500); ++i) watch.take();
  };
  ASSERT_EQ(sh("nmcli --wait 30 connection up nm1"), 0);
  status::Watch watch;
  settle(watch);
  for (const char* change : {
           "nmcli connection modify nm1 ipv4.method manual ipv4.addresses 10.78.0.40/24 "
           "ipv4.gateway 10.78.0.1 && nmcli connection up nm1",
           "nmcli connection modify nm1 ipv4.dns 10.78.0.99 && nmcli device reapply nm1",
       }) {
    SCOPED_TRACE(change);
    ASSERT_EQ(sh(change), 0);
    ASSERT_TRUE(readable(watch, 10000));
    EXPECT_TRUE(watch.take().machine);
    settle(watch);
  }
}

}  // namespace
