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
networkd=/lib/systemd/systemd-networkd

missing() {
  local what=$1
  if [ -d /run/systemd/system ] && [ -z "${CI:-}" ]; then
    echo "networkd-namespace: skipped: $what" >&2
    exit 77
  fi
  echo "networkd-namespace: $what (scripts/deps installs what the tests need)" >&2
  exit 1
}

check() {
  local tool
  for tool in networkctl dnsmasq dbus-daemon dbus-send unshare ip; do
    command -v "$tool" >/dev/null || missing "$tool is not installed"
  done
  [ -x "$networkd" ] || missing "systemd-networkd is not installed"
  [ "$(id -u)" -eq 0 ] || missing "private network and mount namespaces need root"
  unshare -n -m -p -f true 2>/dev/null || missing "cannot make private network and mount namespaces here"
}

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "networkd-namespace: $what did not come up within ${seconds}s" >&2
      return 1
    fi
    sleep 0.1
  done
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
  # What the service's RuntimeDirectory= makes: networkd runs as systemd-network and writes its
  # state files there.
  mkdir -p /run/systemd/netif/links /run/systemd/netif/leases /run/systemd/netif/lldp
  chown -R systemd-network:systemd-network /run/systemd/netif
  "$networkd" >>"$state/networkd.log" 2>&1 &
  echo $! >"$state/networkd.pid"
  wait_for "${ND_TEST_WAIT:-60}" "systemd-networkd's interfaces" configured || {
    tail -n 30 "$state/networkd.log" >&2
    ip addr >&2
    return 1
  }
}

stop_networkd() {
  local pid
  pid=$(cat "$state/networkd.pid")
  kill "$pid" 2>/dev/null || true
  local deadline=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { kill -9 "$pid"; break; }
    sleep 0.05
  done
}

start_dhcp() {
  ip netns exec peer dnsmasq --keep-in-foreground --no-resolv --no-hosts --port=0 \
    --bind-interfaces --interface=q0 --except-interface=lo \
    --dhcp-range=set:q0,10.81.0.100,10.81.0.150,255.255.255.0,${ND_TEST_LEASE:-1h} \
    --dhcp-option=tag:q0,option:router,10.81.0.1 --dhcp-option=tag:q0,option:dns-server,10.81.0.53 \
    --enable-ra --dhcp-range=::1000,::1fff,constructor:q0,slaac,64,1h \
    --dhcp-leasefile="$state/dnsmasq.leases" --pid-file="$state/dnsmasq.pid" --user=root \
    --log-facility="$state/dnsmasq.log" --log-dhcp &
  wait_for 10 dnsmasq test -s "$state/dnsmasq.pid"
}

stop_dhcp() {
  local pid
  pid=$(cat "$state/dnsmasq.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  rm -f "$state/dnsmasq.pid"
}

inside() {
  mount --make-rprivate /
  mount -t tmpfs -o mode=755 tmpfs /run
  mkdir -p "$state" /run/dbus /run/netns
  mount -t sysfs -o ro sysfs /sys

  mkdir -p "$state/etc-upper" "$state/etc-work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$state/etc-upper,workdir=$state/etc-work" /etc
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

  dbus-daemon --system --fork --nopidfile
  start_networkd

  local status=0
  ND_TEST_HARNESS=$self "$@" || status=$?
  if [ $status -ne 0 ] && [ -n "${ND_TEST_LOGS:-}" ]; then
    tail -n 40 "$state/networkd.log" >&2
  fi
  stop_networkd
  stop_dhcp
  return $status
}

case ${1:-} in
  run)
    shift
    [ $# -gt 0 ] || { echo "usage: networkd-namespace.sh run COMMAND [ARGS...]" >&2; exit 2; }
    check
    exec unshare -n -m -p -f --mount-proc --propagation private "$self" __inside "$@"
    ;;
  __inside)
    shift
    inside "$@"
    ;;
  start-networkd) start_networkd ;;
  wait-networkd) wait_for 60 "systemd-networkd's interfaces" configured ;;
  stop-networkd) stop_networkd ;;
  check) check ;;
  *)
    sed -n '2,/^set -euo/p' "$self" | sed '$d' >&2
    exit 2
    ;;
esac
