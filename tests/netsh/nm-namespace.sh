#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# A real NetworkManager for tests, in private namespaces, so that nothing reaches the machine's
# own network, bus, /etc or /run.
#
#   nm-namespace.sh run COMMAND [ARGS...]
#       Enters a new network + mount namespace and there: a tmpfs on /run, a system bus of its
#       own, sysfs remounted read-only (NetworkManager then takes devices as they are instead of
#       waiting for udev), /etc seen through an overlay (a keyfile configuration, a test user,
#       polkit rules), a tmpfs on /var/lib/NetworkManager, polkitd, and NetworkManager. Then runs
#       COMMAND and exits with its status.
#       Interfaces: nm0 and nm1, managed by NetworkManager, whose veth peers sit in the namespace
#       "peer" where dnsmasq serves DHCP (10.77.0.0/24 on nm0's side, 10.78.0.0/24 on nm1's,
#       gateway .1, DNS servers 10.77.0.53 and 10.78.0.53; router advertisements of
#       2001:db8:78::/64 on nm1's side); km0, which NetworkManager leaves
#       unmanaged (its peer km1 sits in "peer", 10.79.0.1/24).
#       COMMAND sees NM_TEST_HARNESS (this script), NM_TEST_USER and NM_TEST_RULES (the polkit
#       rules directory; a file written there takes effect at once).
#       With NM_TEST_NETSH=PATH, the project's polkit action for netsh's privileged exec is
#       installed for that netsh, in the namespace only (an overlay on polkit's actions).
#   nm-namespace.sh stop-nm | start-nm      (inside) stop or start NetworkManager again
#   nm-namespace.sh stop-dhcp | start-dhcp  (inside) stop or start the DHCP server again
#   nm-namespace.sh check                   exit 0 when a run can work here, else say why
#
# Exits 77 (a skip) only where the packages or namespaces are missing on a machine that runs a
# service manager, where installing NetworkManager is left to the user; elsewhere (containers,
# CI, where scripts/deps installs it) a missing piece is a failure.
set -euo pipefail

self=$(realpath "$0")
root=$(cd "$(dirname "$self")/../.." && pwd)
state=/run/lanvane-nm-test
user=lvnmtest

missing() {
  local what=$1
  if [ -d /run/systemd/system ] && [ -z "${CI:-}" ]; then
    echo "nm-namespace: skipped: $what" >&2
    exit 77
  fi
  echo "nm-namespace: $what (scripts/deps installs what the tests need)" >&2
  exit 1
}

check() {
  local tool
  for tool in NetworkManager nmcli dnsmasq dbus-daemon unshare ip setpriv pkexec; do
    command -v "$tool" >/dev/null || missing "$tool is not installed"
  done
  [ -x /usr/lib/polkit-1/polkitd ] || missing "polkitd is not installed"
  [ "$(id -u)" -eq 0 ] || missing "private network and mount namespaces need root"
  unshare -n -m -p -f true 2>/dev/null || missing "cannot make private network and mount namespaces here"
}

wait_for() {  # wait_for SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "nm-namespace: $what did not come up within ${seconds}s" >&2
      return 1
    fi
    sleep 0.05
  done
}

nm_owns_name() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.NetworkManager | grep -q 'boolean true'
}

start_nm() {
  # --debug: log to standard error (there is no syslog in the namespace), not to syslog.
  NetworkManager --no-daemon --debug >>"$state/NetworkManager.log" 2>&1 &
  echo $! >"$state/NetworkManager.pid"
  wait_for 20 NetworkManager nm_owns_name
  # Started and every device looked at: nmcli answers and nm0 is no longer "unavailable".
  wait_for 20 "NetworkManager's devices" sh -c 'nmcli -t -f DEVICE,STATE device | grep -q "^nm1:connected"'
}

stop_nm() {
  local pid
  pid=$(cat "$state/NetworkManager.pid")
  kill "$pid" 2>/dev/null || true
  # Not our child when called from a test: wait for the process to go.
  local deadline=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { kill -9 "$pid"; break; }
    sleep 0.05
  done
}

start_dhcp() {
  ip netns exec peer dnsmasq --keep-in-foreground --no-resolv --no-hosts --port=0 \
    --bind-interfaces --interface=p0 --interface=p1 --except-interface=lo \
    --dhcp-range=set:p0,10.77.0.100,10.77.0.150,255.255.255.0,1h \
    --dhcp-range=set:p1,10.78.0.100,10.78.0.150,255.255.255.0,1h \
    --dhcp-option=tag:p0,option:router,10.77.0.1 --dhcp-option=tag:p0,option:dns-server,10.77.0.53 \
    --dhcp-option=tag:p1,option:router,10.78.0.1 --dhcp-option=tag:p1,option:dns-server,10.78.0.53 \
    --enable-ra --dhcp-range=::,constructor:p1,ra-only,64,1h \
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
  mount -t tmpfs -o mode=700 tmpfs /var/lib/NetworkManager 2>/dev/null ||
    { mkdir -p /var/lib/NetworkManager && mount -t tmpfs -o mode=700 tmpfs /var/lib/NetworkManager; }

  rm -rf /etc/NetworkManager/system-connections /etc/NetworkManager/conf.d
  mkdir -p /etc/NetworkManager/system-connections /etc/NetworkManager/conf.d /etc/polkit-1/rules.d
  chmod 700 /etc/NetworkManager/system-connections
  cat >/etc/NetworkManager/NetworkManager.conf <<'EOF'
[main]
plugins=keyfile
dhcp=internal
dns=default
rc-manager=file
no-auto-default=*

[keyfile]
unmanaged-devices=interface-name:km0

[logging]
level=INFO
EOF
  : >/etc/resolv.conf
  getent passwd "$user" >/dev/null || useradd -M -N -s /usr/sbin/nologin "$user"

  ip link set lo up
  ip netns add peer
  local i
  for i in 0 1; do
    ip link add "nm$i" type veth peer name "p$i"
    ip link set "p$i" netns peer
    ip -n peer addr add "10.7$((7 + i)).0.1/24" dev "p$i"
    ip -n peer addr add "10.7$((7 + i)).0.53/24" dev "p$i"
    ip -n peer link set "p$i" up
  done
  # Router advertisements on nm1's side (SLAAC in 2001:db8:78::/64) for router discovery.
  ip -n peer addr add 2001:db8:78::1/64 dev p1 nodad
  ip link add km0 type veth peer name km1
  ip link set km1 netns peer
  ip -n peer addr add 10.79.0.1/24 dev km1
  ip -n peer link set km1 up
  ip -n peer link set lo up
  start_dhcp

  if [ -n "${NM_TEST_NETSH:-}" ]; then
    local actions=/usr/share/polkit-1/actions
    mkdir -p "$state/actions-upper" "$state/actions-work"
    mount -t overlay overlay \
      -o "lowerdir=$actions,upperdir=$state/actions-upper,workdir=$state/actions-work" "$actions"
    sed "s|@LANVANE_NETSH_PATH@|$(realpath "$NM_TEST_NETSH")|" \
      "$root/packaging/polkit/org.lanvane.netsh.policy.in" >"$actions/org.lanvane.netsh.policy"
  fi
  dbus-daemon --system --fork --nopidfile
  /usr/lib/polkit-1/polkitd --no-debug >"$state/polkitd.log" 2>&1 &
  wait_for 10 polkitd dbus-send --system --print-reply --dest=org.freedesktop.PolicyKit1 \
    /org/freedesktop/PolicyKit1/Authority org.freedesktop.DBus.Peer.Ping

  # A DHCP connection on nm1, so that it starts out connected as on a user's machine.
  cat >/etc/NetworkManager/system-connections/nm1.nmconnection <<'EOF'
[connection]
id=nm1
type=ethernet
interface-name=nm1

[ipv4]
method=auto

[ipv6]
method=disabled
EOF
  chmod 600 /etc/NetworkManager/system-connections/nm1.nmconnection
  start_nm

  local status=0
  NM_TEST_HARNESS=$self NM_TEST_USER=$user NM_TEST_RULES=/etc/polkit-1/rules.d "$@" || status=$?
  if [ $status -ne 0 ] && [ -n "${NM_TEST_LOGS:-}" ]; then
    tail -n 40 "$state/NetworkManager.log" >&2
  fi
  stop_nm
  stop_dhcp
  return $status
}

case ${1:-} in
  run)
    shift
    [ $# -gt 0 ] || { echo "usage: nm-namespace.sh run COMMAND [ARGS...]" >&2; exit 2; }
    check
    # A PID namespace too: whatever the bus started (nm-dispatcher) ends with the run.
    exec unshare -n -m -p -f --mount-proc --propagation private "$self" __inside "$@"
    ;;
  __inside)
    shift
    inside "$@"
    ;;
  start-nm) start_nm ;;
  stop-nm) stop_nm ;;
  start-dhcp) start_dhcp ;;
  stop-dhcp) stop_dhcp ;;
  check) check ;;
  *)
    sed -n '2,/^set -euo/p' "$self" | sed '$d' >&2
    exit 2
    ;;
esac
