#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A real systemd-networkd for tests, in private namespaces, so that nothing reaches the
# machine's own network, bus, /etc or /run: a server that networkd runs.
#
#   networkd-namespace.sh run COMMAND [ARGS...]
#       Enters a new network + mount + PID namespace and there: a tmpfs on /run, a system bus
#       of its own, sysfs remounted read-only, /etc seen through an overlay holding the .netdev
#       and .network files below, and systemd-networkd (no udev: /run/udev is absent). Then
#       runs COMMAND once networkd has configured every interface, and exits with its status.
#       Interfaces:
#         nd0    a veth that networkd runs with DHCP (v4 and v6) and router discovery
#                (IPv6AcceptRA=yes): its peer q0 sits in the namespace "peer", where dnsmasq
#                gives 10.81.0.100-150/24 (gateway 10.81.0.1, DNS server 10.81.0.53), router
#                advertisements of 2001:db8:81::/64 (SLAAC, M flag) and stateful DHCPv6
#                addresses 2001:db8:81::1000-1fff.
#         ndbr0  a bridge that networkd creates (.netdev) and configures statically:
#                10.82.0.2/24 with the gateway 10.82.0.1 (metric 50), 2001:db8:82::2/64.
#         nd1    a veth, ndbr0's port (Bridge=ndbr0); its peer q1 in "peer" holds 10.82.0.1.
#         ku0    a veth that networkd leaves alone (no .network matches it), 10.83.0.2/24 set
#                by hand; its peer ku1 in "peer" holds 10.83.0.1.
#       COMMAND sees ND_TEST_HARNESS (this script).
#   networkd-namespace.sh stop-networkd | start-networkd  (inside) stop or start networkd again
#   networkd-namespace.sh wait-networkd   (inside) wait until networkd has configured every
#                                         interface, with its DHCP and RA addresses
#   networkd-namespace.sh check       exit 0 when a run can work here, else say why
#
# Exits 77 (a skip) only where the packages or namespaces are missing on a machine that runs a
# service manager; elsewhere (containers, CI, where scripts/deps installs them) a missing piece
# is a failure.
set -euo pipefail

self=$(realpath "$0")
state=/run/lanvane-networkd-test
ns_poll=0.1
# shellcheck source=namespaces.sh
. "$(dirname "$self")/namespaces.sh"

check() {
  ns_need_tools networkctl dnsmasq dbus-daemon dbus-send unshare ip
  [ -x "$ns_networkd" ] || ns_missing "systemd-networkd is not installed"
  ns_need_namespaces
}

configured() {  # every link networkd runs is configured, with its DHCP and RA addresses
  local i
  for i in nd0 ndbr0; do
    grep -q '^ADMIN_STATE=configured' "/run/systemd/netif/links/$(cat /sys/class/net/$i/ifindex)" ||
      return 1
  done
  ip -4 addr show dev nd0 | grep -q 'inet 10\.81\.0\.' &&
    ip -6 addr show dev nd0 | grep -q 'inet6 2001:db8:81::1[0-9a-f]\{3\}/128' &&
    ip -6 addr show dev nd0 | grep -q 'inet6 2001:db8:81:0:.*/64' &&
    ip -6 route show dev nd0 | grep -q '^default'
}

start_networkd() {
  ns_start_networkd
  wait_for "${ND_TEST_WAIT:-60}" "systemd-networkd's interfaces" configured || {
    tail -n 30 "$state/networkd.log" >&2
    ip addr >&2
    return 1
  }
}

stop_networkd() { ns_stop "$state/networkd.pid"; }

start_dhcp() {
  ns_dnsmasq --interface=q0 --except-interface=lo \
    --dhcp-range=set:q0,10.81.0.100,10.81.0.150,255.255.255.0,${ND_TEST_LEASE:-1h} \
    --dhcp-option=tag:q0,option:router,10.81.0.1 --dhcp-option=tag:q0,option:dns-server,10.81.0.53 \
    --enable-ra --dhcp-range=::1000,::1fff,constructor:q0,slaac,64,1h --log-dhcp
}

inside() {
  ns_private_mounts
  ns_overlay /etc etc
  rm -rf /etc/systemd/network
  mkdir -p /etc/systemd/network
  : >/etc/resolv.conf
  cat >/etc/systemd/network/10-nd0.network <<'EOF'
[Match]
Name=nd0

[Network]
DHCP=yes
IPv6AcceptRA=yes
EOF
  cat >/etc/systemd/network/20-ndbr0.netdev <<'EOF'
[NetDev]
Name=ndbr0
Kind=bridge
EOF
  cat >/etc/systemd/network/20-ndbr0.network <<'EOF'
[Match]
Name=ndbr0

[Network]
Address=10.82.0.2/24
Address=2001:db8:82::2/64
IPv6AcceptRA=no

[Route]
Gateway=10.82.0.1
Metric=50
EOF
  cat >/etc/systemd/network/30-nd1.network <<'EOF'
[Match]
Name=nd1

[Network]
Bridge=ndbr0
EOF

  ip link set lo up
  ip netns add peer
  ip link add nd0 type veth peer name q0
  ip link add nd1 type veth peer name q1
  ip link add ku0 type veth peer name ku1
  ip link set q0 netns peer
  ip link set q1 netns peer
  ip link set ku1 netns peer
  ip -n peer addr add 10.81.0.1/24 dev q0
  ip -n peer addr add 10.81.0.53/24 dev q0
  ip -n peer addr add 2001:db8:81::1/64 dev q0 nodad
  ip -n peer addr add 10.82.0.1/24 dev q1
  ip -n peer addr add 10.83.0.1/24 dev ku1
  local i
  for i in q0 q1 ku1 lo; do ip -n peer link set "$i" up; done
  ip addr add 10.83.0.2/24 dev ku0
  ip link set ku0 up
  start_dhcp

  ns_system_bus
  start_networkd

  local status=0
  ND_TEST_HARNESS=$self ns_command "${ND_TEST_LOGS:-}" 40 "$state/networkd.log" -- "$@" || status=$?
  stop_networkd
  ns_stop_dhcp
  return $status
}

case ${1:-} in
  start-networkd) start_networkd ;;
  wait-networkd) wait_for 60 "systemd-networkd's interfaces" configured ;;
  stop-networkd) stop_networkd ;;
  *) ns_subcommand "$@" ;;
esac
