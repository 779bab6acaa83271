#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A real systemd-resolved for tests, with systemd-networkd running DHCP under it, in private
# namespaces, so that nothing reaches the machine's own network, bus, /etc, /run or resolver.
#
#   resolved-namespace.sh run COMMAND [ARGS...]
#       Enters a new network + mount + PID namespace and there: a tmpfs on /run, sysfs read-only
#       (networkd then takes links as they are instead of waiting for udev), /etc and /usr/bin
#       seen through overlays (resolvectl added, /etc/resolv.conf linking to the stub), a system
#       bus of its own, systemd-networkd and systemd-resolved. Then runs COMMAND and exits with
#       its status.
#       Interfaces: rs0, which networkd runs with DHCPv4 (its peer p0 sits in the namespace
#       "peer", where dnsmasq serves 10.81.0.0/24 with gateway .1 and DNS server 10.81.0.53);
#       rs1, which networkd leaves alone (10.82.0.2/24, peer 10.82.0.1).
#       COMMAND sees RESOLVED_TEST_HARNESS (this script).
#   resolved-namespace.sh dhcp-servers IF   (inside) the DNS servers that IF's DHCP lease gives
#   resolved-namespace.sh check             exit 0 when a run can work here, else say why
#
# systemd-resolved comes from its Debian package unpacked (never installed: installing it would
# take over the machine's /etc/resolv.conf) into LANVANE_RESOLVED_ROOT, by default
# /var/cache/lanvane-tests/systemd-resolved-VERSION, VERSION being the installed systemd's (its
# private library must be the same version); scripts/deps unpacks it there.
#
# Exits 77 (a skip) only where a piece is missing on a machine that runs a service manager;
# elsewhere (containers, CI, where scripts/deps provides everything) a missing piece is a failure.
set -euo pipefail

self=$(realpath "$0")
state=/run/lanvane-resolved-test
version=$(dpkg-query -W -f='${Version}' systemd 2>/dev/null || true)
resolved_root=${LANVANE_RESOLVED_ROOT:-/var/cache/lanvane-tests/systemd-resolved-$version}
ns_deps="scripts/deps provides what the tests need"
# shellcheck source=namespaces.sh
. "$(dirname "$self")/namespaces.sh"

check() {
  ns_need_tools dnsmasq dbus-daemon unshare ip
  [ -x "$ns_networkd" ] || ns_missing "systemd-networkd is not installed"
  [ -x "$resolved_root/lib/systemd/systemd-resolved" ] && [ -x "$resolved_root/usr/bin/resolvectl" ] ||
    ns_missing "systemd-resolved is not unpacked in $resolved_root"
  ns_need_namespaces
}

# The DNS servers of IF's DHCP lease, as networkd keeps it.
dhcp_servers() {
  local index
  index=$(cat "/sys/class/net/$1/ifindex")
  sed -n 's/^DNS=//p' "/run/systemd/netif/leases/$index" 2>/dev/null
}

inside() {
  ns_private_mounts
  mkdir -p /run/systemd
  ns_overlay /etc etc
  ns_overlay /usr/bin usr-bin
  cp "$resolved_root/usr/bin/resolvectl" /usr/bin/resolvectl
  mkdir -p /etc/dbus-1/system.d /etc/systemd/network
  cp "$resolved_root/usr/share/dbus-1/system.d/org.freedesktop.resolve1.conf" /etc/dbus-1/system.d/
  getent passwd systemd-resolve >/dev/null ||
    useradd -r -M -N -d / -s /usr/sbin/nologin systemd-resolve
  getent passwd systemd-network >/dev/null ||
    useradd -r -M -N -d / -s /usr/sbin/nologin systemd-network
  # No fallback servers: a link without servers has none.
  printf '[Resolve]\nFallbackDNS=\nLLMNR=no\nMulticastDNS=no\n' >/etc/systemd/resolved.conf
  rm -f /etc/systemd/network/*
  cat >/etc/systemd/network/50-rs0.network <<'EOF'
[Match]
Name=rs0

[Network]
DHCP=ipv4
IPv6AcceptRA=no
LinkLocalAddressing=no
EOF
  rm -f /etc/resolv.conf
  ln -s /run/systemd/resolve/stub-resolv.conf /etc/resolv.conf

  ip link set lo up
  ip netns add peer
  ip link add rs0 type veth peer name p0
  ip link set p0 netns peer
  ip -n peer addr add 10.81.0.1/24 dev p0
  ip -n peer addr add 10.81.0.53/24 dev p0
  ip -n peer link set p0 up
  ip link add rs1 type veth peer name p1
  ip link set p1 netns peer
  ip -n peer addr add 10.82.0.1/24 dev p1
  ip -n peer link set p1 up
  ip -n peer link set lo up
  ip addr add 10.82.0.2/24 dev rs1
  ip link set rs1 up
  ns_dnsmasq --interface=p0 --except-interface=lo \
    --dhcp-range=10.81.0.100,10.81.0.150,255.255.255.0,1h \
    --dhcp-option=option:router,10.81.0.1 --dhcp-option=option:dns-server,10.81.0.53

  ns_system_bus
  SYSTEMD_LOG_LEVEL=debug ns_start_networkd
  wait_for 20 systemd-networkd owns_name org.freedesktop.network1
  SYSTEMD_LOG_LEVEL=debug "$resolved_root/lib/systemd/systemd-resolved" >"$state/resolved.log" 2>&1 &
  wait_for 20 systemd-resolved owns_name org.freedesktop.resolve1 || { cat "$state/resolved.log" >&2; exit 1; }
  wait_for 30 "rs0's DHCP lease" sh -c "resolvectl dns rs0 | grep -q 10.81.0.53"

  local status=0
  RESOLVED_TEST_HARNESS=$self \
    ns_command "${RESOLVED_TEST_LOGS:-}" 30 "$state/networkd.log" "$state/resolved.log" -- "$@" ||
    status=$?
  ns_stop_dhcp
  return $status
}

case ${1:-} in
  dhcp-servers) dhcp_servers "$2" ;;
  *) ns_subcommand "$@" ;;
esac
