// SPDX-License-Identifier: GPL-3.0-or-later
// Recognising the network end to end, as root inside private network, mount and PID namespaces
// (the machine's own interfaces, resolver file and processes are never touched): two networks,
// each a peer namespace whose bridge is the gateway 10.200.5.1, on different hardware; network A
// also runs dnsmasq for DHCP and DNS. lvn0 is "plugged" into one or the other by making it
// afresh as a veth pair whose far end joins that network's bridge.
#include <string>

#include "TestSupport.h"

namespace {

using namespace testsupport;

const std::string kScript = R"SH(set -eu
mount -t tmpfs tmpfs /run
mkdir -p /run/netns
mount --bind "$ROOT/resolv.conf" /etc/resolv.conf
ip link set lo up
for net in a b; do
  ip netns add "net$net"
  ip -n "net$net" link set lo up
  ip -n "net$net" link add br0 type bridge
  ip -n "net$net" link set br0 address "02:00:00:00:0$net:01" up
  ip -n "net$net" addr add 10.200.5.1/24 dev br0
done
plug() {
  ip link del lvn0 2>/dev/null || true
  ip link add lvn0 type veth peer name port netns "net$1"
  ip -n "net$1" link set port master br0 up
  ip link set lvn0 up
  ip addr add 10.200.5.50/24 dev lvn0
  ip route add default via 10.200.5.1
}
where() {
  status=0
  "$CTL" where > "$ROOT/$1" 2>&1 || status=$?
  echo "$status" > "$ROOT/$1.status"
}
check() {
  name=$1
  shift
  "$CHECK" "$@" > "$ROOT/$name" 2>&1 || true
}

plug a
ip netns exec neta dnsmasq --no-resolv --no-hosts --bind-interfaces --interface=br0 \
  --except-interface=lo --no-ping --dhcp-range=10.200.5.50,10.200.5.50,255.255.255.0,2m \
  --dhcp-option=option:router,10.200.5.1 --address=/lanvane.test/10.200.5.1 \
  --dhcp-leasefile="$ROOT/dnsmasq.leases" --pid-file="$ROOT/dnsmasq.pid" --user=root
# dhclient only leases here (its script does nothing): the capture reads the DHCP server from
# its lease file.
dhclient -1 -4 -sf /bin/true -pf "$ROOT/dhclient.pid" -lf "$ROOT/dhclient.leases" lvn0
for i in $(seq 100); do grep -q dhcp-server-identifier "$ROOT/dhclient.leases" && break; sleep 0.1; done

cd "$WORK"
"$CTL" capture A > "$ROOT/captured"
cp config/netconfig0.txt "$ROOT/dump-a"
kill "$(cat "$ROOT/dhclient.pid")"
check works lvn0 10.200.5.1 02:00:00:00:0a:01 10.200.5.1
check other-hardware lvn0 10.200.5.1 02:00:00:00:0b:01 10.200.5.1

plug b
where where-b-before
"$CTL" capture B >> "$ROOT/captured"
# A configuration filed before fingerprints existed: B's dump without its fingerprint lines.
"$CTL" capture old >> "$ROOT/captured"
grep -v '^# fingerprint' config/netconfig2.txt > "$ROOT/old" && cat "$ROOT/old" > config/netconfig2.txt
where where-b

plug a
where where-a
dnsmasq=$(cat "$ROOT/dnsmasq.pid")
kill "$dnsmasq"
while kill -0 "$dnsmasq" 2>/dev/null; do sleep 0.05; done
check no-dns lvn0 10.200.5.1 02:00:00:00:0a:01 10.200.5.1
)SH";

class WhereNamespaceTest : public TempDirTest {};

TEST_F(WhereNamespaceTest, WhereNamesTheNetworkTheLinkIsOnAndTheCheckSeesItWork) {
#ifndef NETSH_PATH
  GTEST_SKIP() << "netsh is not part of this build; nothing to run end to end";
#else
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make private namespaces";
  for (const char* program : {"/usr/sbin/dnsmasq", "/usr/sbin/dhclient"}) {
    if (!fs::exists(program)) GTEST_SKIP() << program << " is not installed";
  }
  writeFile(root_ / "resolv.conf", "nameserver 10.200.5.1\n");
  writeFile(root_ / "script.sh", kScript);
  const fs::path log = root_ / "log";
  const int status = runProgram(
      {"unshare", "-n", "-m", "-p", "-f", "--mount-proc", "--propagation", "private", "/bin/sh",
       (root_ / "script.sh").string()},
      {"ROOT=" + root_.string(), "WORK=" + work_.string(), "CTL=" LANVANECTL_PATH,
       "CHECK=" NETWORK_CHECK_PATH, "NETSH_RESOLV_CONF=" + (root_ / "resolv.conf").string()},
      log);
  ASSERT_EQ(status, 0) << readFile(log).value_or("");
  const auto read = [&](const std::string& name) {
    return readFile(root_ / name).value_or("(missing " + name + ")");
  };
  EXPECT_EQ(read("captured"), "0\n1\n2\n");

  // The capture's fingerprint: after the dump as the batch wrote it, which still applies.
  const std::string dump = read("dump-a");
  EXPECT_NE(dump.find("\n# fingerprint interface=\"lvn0\" subnet=10.200.5.0/24 gateway=10.200.5.1 "
                      "lladdr=02:00:00:00:0a:01 dhcpserver=10.200.5.1\n"),
            std::string::npos)
      << dump;

  // On B, with the same gateway address on other hardware, A is not this network.
  EXPECT_EQ(read("where-b-before"), "");
  EXPECT_EQ(read("where-b-before.status"), "3\n");
  const std::string old =
      "2\told\n  gateway 10.200.5.1\n  subnet 10.200.5.0/24\n"
      "  (no fingerprint: subnet and gateway from the dump)\n";
  EXPECT_EQ(read("where-b"),
            "1\tB\n  gateway 10.200.5.1 is at 02:00:00:00:0b:01 as when captured\n"
            "  subnet 10.200.5.0/24\n" +
                old);
  EXPECT_EQ(read("where-b.status"), "0\n");
  // Back on A: A, never B; the configuration without a fingerprint after it, as weaker.
  EXPECT_EQ(read("where-a"),
            "0\tA\n  gateway 10.200.5.1 is at 02:00:00:00:0a:01 as when captured\n"
            "  subnet 10.200.5.0/24\n" +
                old);

  EXPECT_EQ(read("works"), "works\n");
  EXPECT_EQ(read("other-hardware"),
            "fails: gateway 10.200.5.1 answers from 02:00:00:00:0a:01, not from "
            "02:00:00:00:0b:01 as when captured\n");
  EXPECT_EQ(read("no-dns"),
            "fails: DNS server 10.200.5.1 refused the query (nothing listens on port 53)\n");
#endif
}

}  // namespace
