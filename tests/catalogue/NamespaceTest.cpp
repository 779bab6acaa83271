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

// Everything that changes the network runs in here, inside the namespaces.
constexpr const char* kScript = R"(set -eu
# A private resolver file over the real one, visible only in this mount namespace.
mount --bind "$ROOT/resolv.conf" /etc/resolv.conf
ip link set lo up
ip link add lvn0 type veth peer name lvn1
ip link set lvn0 up
ip link set lvn1 up
ip addr add 10.200.1.2/24 dev lvn0
cd "$WORK"
"$CTL" capture office > "$ROOT/captured"
ip addr flush dev lvn0
ip addr add 10.200.2.2/24 dev lvn0
"$CTL" apply 0
ip -4 -o addr show dev lvn0 > "$ROOT/after-apply"
"$CTL" show 0 > "$ROOT/shown"
"$CTL" list > "$ROOT/listed"
"$CTL" delete 0
"$CTL" list > "$ROOT/listed-after-delete"
)";

class NamespaceTest : public TempDirTest {};

TEST_F(NamespaceTest, CaptureApplyShowDeleteWithTheRealNetsh) {
#ifndef NETSH_PATH
  GTEST_SKIP() << "netsh is not part of this build; nothing to run end to end";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a private network namespace (unshare -n)";
  if (!fs::exists(NETSH_PATH)) GTEST_SKIP() << "netsh was not built at " << NETSH_PATH;
  if (runProgram({"unshare", "-n", "-m", "true"}, {}, root_ / "probe") != 0) {
    GTEST_SKIP() << "cannot make private namespaces here: "
                 << readFile(root_ / "probe").value_or("");
  }
  ASSERT_EQ(fs::path(LANVANECTL_PATH).parent_path(), fs::path(NETSH_PATH).parent_path())
      << "lanvanectl runs the netsh beside it";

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
#endif
}

}  // namespace
