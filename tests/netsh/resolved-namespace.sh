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

missing() {
  if [ -d /run/systemd/system ] && [ -z "${CI:-}" ]; then
    echo "resolved-namespace: skipped: $1" >&2
    exit 77
  fi
  echo "resolved-namespace: $1 (scripts/deps provides what the tests need)" >&2
  exit 1
}

check() {
  local tool
  for tool in dnsmasq dbus-daemon unshare ip; do
    command -v "$tool" >/dev/null || missing "$tool is not installed"
  done
  [ -x /lib/systemd/systemd-networkd ] || missing "systemd-networkd is not installed"
  [ -x "$resolved_root/lib/systemd/systemd-resolved" ] && [ -x "$resolved_root/usr/bin/resolvectl" ] ||
    missing "systemd-resolved is not unpacked in $resolved_root"
  [ "$(id -u)" -eq 0 ] || missing "private network and mount namespaces need root"
  unshare -n -m -p -f true 2>/dev/null || missing "cannot make private network and mount namespaces here"
}

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "resolved-namespace: $what did not come up within ${seconds}s" >&2
      return 1
    fi
    sleep 0.05
  done
}

owns_name() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}

# The DNS servers of IF's DHCP lease, as networkd keeps it.
dhcp_servers() {
  local index
  index=$(cat "/sys/class/net/$1/ifindex")
  sed -n 's/^DNS=//p' "/run/systemd/netif/leases/$index" 2>/dev/null
}

inside() {
  mount --make-rprivate /
  mount -t tmpfs -o mode=755 tmpfs /run
  mkdir -p "$state" /run/dbus /run/netns /run/systemd
  mount -t sysfs -o ro sysfs /sys

  local dir
  for dir in /etc /usr/bin; do
    local name=${dir//\//_}
    mkdir -p "$state/upper$name" "$state/work$name"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$state/upper$name,workdir=$state/work$name" "$dir"
  done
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
  ip netns exec peer dnsmasq --keep-in-foreground --no-resolv --no-hosts --port=0 \
    --bind-interfaces --interface=p0 --except-interface=lo \
    --dhcp-range=10.81.0.100,10.81.0.150,255.255.255.0,1h \
    --dhcp-option=option:router,10.81.0.1 --dhcp-option=option:dns-server,10.81.0.53 \
    --dhcp-leasefile="$state/dnsmasq.leases" --pid-file="$state/dnsmasq.pid" --user=root \
    --log-facility="$state/dnsmasq.log" &
  wait_for 10 dnsmasq test -s "$state/dnsmasq.pid"

  dbus-daemon --system --fork --nopidfile
  SYSTEMD_LOG_LEVEL=debug /lib/systemd/systemd-networkd >"$state/networkd.log" 2>&1 &
  wait_for 20 systemd-networkd owns_name org.freedesktop.network1
  SYSTEMD_LOG_LEVEL=debug "$resolved_root/lib/systemd/systemd-resolved" >"$state/resolved.log" 2>&1 &
  wait_for 20 systemd-resolved owns_name org.freedesktop.resolve1 || { cat "$state/resolved.log" >&2; exit 1; }
  wait_for 30 "rs0's DHCP lease" sh -c "resolvectl dns rs0 | grep -q 10.81.0.53"

  local status=0
  RESOLVED_TEST_HARNESS=$self "$@" || status=$?
  if [ $status -ne 0 ] && [ -n "${RESOLVED_TEST_LOGS:-}" ]; then
    tail -n 30 "$state/networkd.log" "$state/resolved.log" >&2
  fi
  kill "$(cat "$state/dnsmasq.pid")" 2>/dev/null || true
  return $status
}

case ${1:-} in
  run)
    shift
    [ $# -gt 0 ] || { echo "usage: resolved-namespace.sh run COMMAND [ARGS...]" >&2; exit 2; }
    check
    # A PID namespace too: the daemons end with the run.
    exec unshare -n -m -p -f --mount-proc --propagation private "$self" __inside "$@"
    ;;
  __inside)
    shift
    inside "$@"
    ;;
  dhcp-servers) dhcp_servers "$2" ;;
  check) check ;;
  *)
    sed -n '2,/^set -euo/p' "$self" | sed '$d' >&2
    exit 2
    ;;
esac
