// SPDX-License-Identifier: GPL-3.0-or-later
// Recognising the network end to end, as root inside private network, mount and PID namespaces
// (the machine's own interfaces, resolver file and processes are never touched): two networks,
// each a peer namespace whose bridge is the gateway 10.200.5.1, on different hardware; network A
// also runs dnsmasq for DHCP and DNS; network C's gateway is silent (nothing holds its address).
// lvn0 is "plugged" into one or another by making it afresh as a veth pair whose far end joins
// that network's bridge, keeping its static address. Checkpoints on the way: a lease of A still
// held on B, a side bridge with a gateway of its own, a dump that repeats its fingerprint line,
// the silent gateway, the cable pulled.
#include <string>

#include "TestSupport.h"

namespace {

using namespace testsupport;

const std::string kScript = R"SH(set -eu
mount -t tmpfs tmpfs /run
mkdir -p /run/netns
mount --bind "$ROOT/resolv.conf" /etc/resolv.conf
ip link set lo up
for net in a b c; do
  ip netns add "net$net"
  ip -n "net$net" link set lo up
  ip -n "net$net" link add br0 type bridge
  ip -n "net$net" link set br0 address "02:00:00:00:0$net:01" up
  [ "$net" = c ] || ip -n "net$net" addr add 10.200.5.1/24 dev br0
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
fingerprint() {
  "$NETSH" interface ip show fingerprint > "$ROOT/$1" 2>&1 || echo "failed: $?" >> "$ROOT/$1"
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
check works lvn0 10.200.5.1 02:00:00:00:0a:01 10.200.5.1
check other-hardware lvn0 10.200.5.1 02:00:00:00:0b:01 10.200.5.1

# Re-plugged into B while dhclient still holds A's lease: A's DHCP server is read, but B's
# gateway answers from other hardware.
plug b
fingerprint fingerprint-b-lease
kill -0 "$(cat "$ROOT/dhclient.pid")" && echo alive > "$ROOT/dhclient-alive"
where where-b-before
kill "$(cat "$ROOT/dhclient.pid")"
"$CTL" capture B >> "$ROOT/captured"
# A configuration filed before fingerprints existed: B's dump without its fingerprint lines.
"$CTL" capture old >> "$ROOT/captured"
grep -v '^# fingerprint' config/netconfig2.txt > "$ROOT/old" && cat "$ROOT/old" > config/netconfig2.txt
where where-b

# A side bridge with a gateway of its own, which a configuration's fingerprint names (as an
# older capture would have): it says nothing of where the machine is.
ip netns add side
ip link add side0 type bridge
ip link set side0 address 02:00:00:00:5d:01 up
ip addr add 10.99.0.1/24 dev side0
ip link add sidep type veth peer name sidex netns side
ip -n side link set sidex address 02:00:00:00:5e:01 up
ip -n side addr add 10.99.0.2/24 dev sidex
ip link set sidep master side0 up
ip route add default via 10.99.0.2 dev side0 metric 500
"$CTL" capture side >> "$ROOT/captured"
printf '# fingerprint interface="side0" subnet=10.99.0.0/24 gateway=10.99.0.2 lladdr=02:00:00:00:5e:01\n' \
  > config/netconfig3.txt
# A's dump with its fingerprint line repeated 50,000 times.
"$CTL" capture repeated >> "$ROOT/captured"
cp "$ROOT/dump-a" config/netconfig4.txt
line=$(grep '^# fingerprint' "$ROOT/dump-a")
yes "$line" | head -n 50000 >> config/netconfig4.txt
fingerprint fingerprint-b-side
where where-b-side

# The silent gateway: nothing answers for 10.200.5.1 on C, where a dhclient started afresh
# holds A's lease (C has no DHCP server).
plug c
dhclient -d -4 -sf /bin/true -pf "$ROOT/dhclient-c.pid" -lf "$ROOT/dhclient.leases" lvn0 \
  > /dev/null 2>&1 &
held=$!
for i in $(seq 100); do
  fingerprint fingerprint-c
  grep -q dhcpserver "$ROOT/fingerprint-c" && break
  sleep 0.1
done
where where-c
kill "$held"
"$CTL" capture silent >> "$ROOT/captured"
cp config/netconfig5.txt "$ROOT/dump-c"

plug a
where where-a
# An entry left stale with other hardware's address (B's): confirmed afresh, it gives A's. The
# kernel takes no other address for a second after an entry changed (locktime).
ip neigh replace 10.200.5.1 dev lvn0 lladdr 02:00:00:00:0b:01 nud stale
sleep 1.5
fingerprint fingerprint-stale
dnsmasq=$(cat "$ROOT/dnsmasq.pid")
kill "$dnsmasq"
while kill -0 "$dnsmasq" 2>/dev/null; do sleep 0.05; done
check no-dns lvn0 10.200.5.1 02:00:00:00:0a:01 10.200.5.1

# The cable pulled: the far end goes down, lvn0 keeps its address without carrier.
ip -n neta link set port down
fingerprint fingerprint-pulled
where where-pulled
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
  const int status =
      runProgram({"unshare", "-n", "-m", "-p", "-f", "--mount-proc", "--propagation", "private",
                  "/bin/sh", (root_ / "script.sh").string()},
                 {"ROOT=" + root_.string(), "WORK=" + work_.string(), "CTL=" LANVANECTL_PATH,
                  "CHECK=" NETWORK_CHECK_PATH, "NETSH=" NETSH_PATH,
                  "NETSH_RESOLV_CONF=" + (root_ / "resolv.conf").string()},
                 log);
  ASSERT_EQ(status, 0) << readFile(log).value_or("");
  const auto read = [&](const std::string& name) {
    return readFile(root_ / name).value_or("(missing " + name + ")");
  };
  EXPECT_EQ(read("captured"), "0\n1\n2\n3\n4\n5\n");

  // The capture's fingerprint: after the dump as the batch wrote it, which still applies; what
  // only a live reading means (carrierups=, leased=) is not kept.
  const std::string dump = read("dump-a");
  EXPECT_NE(dump.find("\n# fingerprint interface=\"lvn0\" subnet=10.200.5.0/24 gateway=10.200.5.1 "
                      "lladdr=02:00:00:00:0a:01 dhcpserver=10.200.5.1\n"),
            std::string::npos)
      << dump;

  // On B with A's lease still held (its DHCP server is read), and the same gateway address on
  // other hardware: A is not this network.
  const std::string held = read("fingerprint-b-lease");
  EXPECT_EQ(read("dhclient-alive"), "alive\n");
  EXPECT_NE(held.find("gateway=10.200.5.1 lladdr=02:00:00:00:0b:01 dhcpserver=10.200.5.1 "
                      "carrierups=1 leased="),
            std::string::npos)
      << held;
  EXPECT_EQ(read("where-b-before"), "");
  EXPECT_EQ(read("where-b-before.status"), "3\n");
  const std::string old =
      "2\told\n  gateway 10.200.5.1\n  subnet 10.200.5.0/24\n"
      "  (no fingerprint: subnet and gateway from the dump)\n";
  const std::string onB =
      "1\tB\n  gateway 10.200.5.1 is at 02:00:00:00:0b:01 as when captured\n"
      "  subnet 10.200.5.0/24\n" +
      old;
  EXPECT_EQ(read("where-b"), onB);
  EXPECT_EQ(read("where-b.status"), "0\n");
  // The side bridge is not in the fingerprint, so the configuration that names it is not
  // listed; A's dump repeated 50,000 times is contradicted as A is.
  const std::string side = read("fingerprint-b-side");
  EXPECT_EQ(side.find("interface=\"side0\""), std::string::npos) << side;
  EXPECT_NE(side.find("interface=\"lvn0\""), std::string::npos) << side;
  EXPECT_EQ(read("where-b-side"), onB);

  // The silent gateway: nothing is named, not even by A's lease still held, and the capture
  // says the hardware is unknown.
  const std::string onC = read("fingerprint-c");
  EXPECT_NE(onC.find("# fingerprint interface=\"lvn0\" subnet=10.200.5.0/24 gateway=10.200.5.1 "
                     "dhcpserver=10.200.5.1 "),
            std::string::npos)
      << onC;
  EXPECT_EQ(read("where-c"), "");
  EXPECT_EQ(read("where-c.status"), "3\n");
  const std::string silent = read("dump-c");
  EXPECT_NE(silent.find("\n# fingerprint interface=\"lvn0\" subnet=10.200.5.0/24 "
                        "gateway=10.200.5.1\n"),
            std::string::npos)
      << silent;
  EXPECT_EQ(silent.find("# fingerprint interface=\"side0\""), std::string::npos) << silent;

  // Back on A: A, and its repeated copy ranked as A and showing each piece once; the silent
  // network's capture by the gateway's address alone; the configuration without a fingerprint
  // after them, as weaker; never B.
  const std::string onA =
      "  gateway 10.200.5.1 is at 02:00:00:00:0a:01 as when captured\n  subnet 10.200.5.0/24\n";
  EXPECT_EQ(read("where-a"), "0\tA\n" + onA + "4\trepeated\n" + onA +
                                 "5\tsilent\n  gateway 10.200.5.1\n  subnet 10.200.5.0/24\n" + old);

  const std::string stale = read("fingerprint-stale");
  EXPECT_NE(stale.find("gateway=10.200.5.1 lladdr=02:00:00:00:0a:01 "), std::string::npos) << stale;

  // The cable pulled: lvn0 keeps its address but is not in the fingerprint; nothing is named.
  EXPECT_EQ(read("fingerprint-pulled"), "");
  EXPECT_EQ(read("where-pulled"), "");
  EXPECT_EQ(read("where-pulled.status"), "3\n");

  EXPECT_EQ(read("works"), "works\n");
  EXPECT_EQ(read("other-hardware"),
            "fails: gateway 10.200.5.1 answers from 02:00:00:00:0a:01, not from "
            "02:00:00:00:0b:01 as when captured\n");
  EXPECT_EQ(read("no-dns"),
            "fails: DNS server 10.200.5.1 refused the query (nothing listens on port 53)\n");
#endif
}

}  // namespace
