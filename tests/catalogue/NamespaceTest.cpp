// SPDX-License-Identifier: GPL-3.0-or-later
// lanvanectl with the real netsh beside it, end to end, on a veth pair inside a private network
// and mount namespace (unshare -n -m): the machine's own interfaces and /etc/resolv.conf are
// never touched.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "TestSupport.h"

extern char** environ;

namespace {

using namespace testsupport;

// Everything that changes the network runs in here, inside the namespaces. Each script starts
// with configuration 0, "office": lvn0 holding 10.200.1.2/24.
const std::string kPrologue = R"(
# A private resolver file over the real one, visible only in this mount namespace.
mount --bind "$ROOT/resolv.conf" /etc/resolv.conf
ip link set lo up
ip link add lvn0 type veth peer name lvn1
ip link set lvn0 up
ip link set lvn1 up
ip addr add 10.200.1.2/24 dev lvn0
cd "$WORK"
"$CTL" capture office > "$ROOT/captured"
)";

const std::string kScript = "set -eu" + kPrologue + R"(ip addr flush dev lvn0
ip addr add 10.200.2.2/24 dev lvn0
"$CTL" apply 0
ip -4 -o addr show dev lvn0 > "$ROOT/after-apply"
"$CTL" show 0 > "$ROOT/shown"
"$CTL" list > "$ROOT/listed"
"$CTL" delete 0
"$CTL" list > "$ROOT/listed-after-delete"
)";

// apply --try three ways, each from 10.200.2.2 and a resolver file naming 10.200.9.9: confirmed,
// not answered in time, and hung up on (the terminal gone) while it waits.
const std::string kTrialScript = "set -u" + kPrologue + R"(fresh() {
  ip addr flush dev lvn0
  ip addr add 10.200.2.2/24 dev lvn0
  printf 'nameserver 10.200.9.9\n' > "$NETSH_RESOLV_CONF"
}
state() { ip -4 -o addr show dev lvn0 > "$ROOT/$1.addr"; cp "$NETSH_RESOLV_CONF" "$ROOT/$1.dns"; }

fresh
(sleep 0.5; echo yes) | "$CTL" apply --try 5 0 > "$ROOT/yes.out" 2> "$ROOT/yes.err"
echo $? > "$ROOT/yes.status"
state yes

# Starts apply --try in the background with an input that stays open and says nothing.
silent() {
  mkfifo "$ROOT/$1.in"
  "$CTL" apply --try "$2" 0 < "$ROOT/$1.in" > "$ROOT/$1.out" 2> "$ROOT/$1.err" &
  ctl=$!
  exec 3> "$ROOT/$1.in"
}

fresh
silent late 1
wait $ctl
echo $? > "$ROOT/late.status"
exec 3>&-
state late

fresh
silent hup 6
for i in $(seq 50); do grep -q 'is applied' "$ROOT/hup.err" && break; sleep 0.1; done
state during
# As a terminal hanging up does: lanvanectl and its netsh both get SIGHUP (only ours: other
# tests may run trials at the same time).
shell=$(pgrep -P $ctl)
kill -HUP $shell $ctl
wait $ctl
echo $? > "$ROOT/hup.status"
exec 3>&-
for i in $(seq 50); do kill -0 $shell 2>/dev/null || break; sleep 0.1; done
state hup
)";

class NamespaceTest : public TempDirTest {
 protected:
  // Why this machine cannot run the end-to-end tests; empty when it can.
  std::string cannotRun() {
#ifndef NETSH_PATH
    return "netsh is not part of this build; nothing to run end to end";
#else
    if (geteuid() != 0) return "needs root to make a private network namespace (unshare -n)";
    if (!fs::exists(NETSH_PATH)) return "netsh was not built at " NETSH_PATH;
    if (runProgram({"unshare", "-n", "-m", "true"}, {}, root_ / "probe") != 0) {
      return "cannot make private namespaces here: " + readFile(root_ / "probe").value_or("");
    }
    EXPECT_EQ(fs::path(LANVANECTL_PATH).parent_path(), fs::path(NETSH_PATH).parent_path())
        << "lanvanectl runs the netsh beside it";
    return {};
#endif
  }
};

TEST_F(NamespaceTest, CaptureApplyShowDeleteWithTheRealNetsh) {
  if (const std::string why = cannotRun(); !why.empty()) GTEST_SKIP() << why;
  const fs::path log = root_ / "log";
  const int status =
      runNamespaceScript(root_, work_, kScript, "nameserver 10.200.1.1\n", LANVANECTL_PATH, log);
  ASSERT_EQ(status, 0) << readFile(log).value_or("");

  EXPECT_EQ(readFile(root_ / "captured"), "0\n");
  const std::string after = readFile(root_ / "after-apply").value_or("");
  EXPECT_NE(after.find("10.200.1.2/24"), std::string::npos) << after;
  EXPECT_EQ(after.find("10.200.2.2"), std::string::npos) << after;
  const std::string shown = readFile(root_ / "shown").value_or("");
  EXPECT_NE(shown.find("lvn0"), std::string::npos) << shown;
  EXPECT_NE(shown.find("10.200.1.2"), std::string::npos) << shown;
  EXPECT_EQ(readFile(root_ / "listed"), "0\toffice\tnetconfig0.txt\n");
  EXPECT_EQ(readFile(root_ / "listed-after-delete"), "");
  EXPECT_FALSE(fs::exists(work_ / "config/netconfig0.txt"));
}

TEST_F(NamespaceTest, ApplyOnTrialIsKeptOnlyWhenConfirmedInTime) {
  if (const std::string why = cannotRun(); !why.empty()) GTEST_SKIP() << why;
  const fs::path log = root_ / "log";
  const int status = runNamespaceScript(root_, work_, kTrialScript, "nameserver 10.200.1.1\n",
                                        LANVANECTL_PATH, log);
  ASSERT_EQ(status, 0) << readFile(log).value_or("");
  const auto read = [&](const std::string& name) {
    return readFile(root_ / name).value_or("(missing " + name + ")");
  };
  const auto holds = [&](const std::string& name, const std::string& address,
                         const std::string& server) {
    const std::string addresses = read(name + ".addr");
    EXPECT_NE(addresses.find(address), std::string::npos) << name << ": " << addresses;
    EXPECT_EQ(addresses.find(address == "10.200.1.2" ? "10.200.2.2" : "10.200.1.2"),
              std::string::npos)
        << name << ": " << addresses;
    EXPECT_EQ(read(name + ".dns"), "nameserver " + server + "\n") << name;
  };

  // Confirmed: kept.
  EXPECT_EQ(read("yes.status"), "0\n") << read("yes.err");
  EXPECT_EQ(read("yes.out"), "configuration 0 is kept\n");
  holds("yes", "10.200.1.2", "10.200.1.1");

  // No answer in time: the configuration in place before is back, and the user is told.
  EXPECT_EQ(read("late.status"), "1\n");
  EXPECT_NE(read("late.err")
                .find("configuration 0 was not kept (no \"yes\" came in time): the "
                      "configuration in place before is back"),
            std::string::npos)
      << read("late.err");
  holds("late", "10.200.2.2", "10.200.9.9");

  // Hung up on while waiting: lanvanectl dies of it, the network shell ignores it and puts the
  // configuration in place before back.
  holds("during", "10.200.1.2", "10.200.1.1");
  EXPECT_EQ(read("hup.status"), "129\n");
  holds("hup", "10.200.2.2", "10.200.9.9");
}

}  // namespace
