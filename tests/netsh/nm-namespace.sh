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
# shellcheck source=namespaces.sh
. "$(dirname "$self")/namespaces.sh"

check() {
  ns_need_tools NetworkManager nmcli dnsmasq dbus-daemon unshare ip setpriv pkexec
  [ -x /usr/lib/polkit-1/polkitd ] || ns_missing "polkitd is not installed"
  ns_need_namespaces
}

start_nm() {
  # --debug: log to standard error (there is no syslog in the namespace), not to syslog.
  NetworkManager --no-daemon --debug >>"$state/NetworkManager.log" 2>&1 &
  echo $! >"$state/NetworkManager.pid"
  wait_for 20 NetworkManager owns_name org.freedesktop.NetworkManager
  # Started and every device looked at: nmcli answers and nm0 is no longer "unavailable".
  wait_for 20 "NetworkManager's devices" sh -c 'nmcli -t -f DEVICE,STATE device | grep -q "^nm1:connected"'
}

stop_nm() { ns_stop "$state/NetworkManager.pid"; }

start_dhcp() {
  ns_dnsmasq --interface=p0 --interface=p1 --except-interface=lo \
    --dhcp-range=set:p0,10.77.0.100,10.77.0.150,255.255.255.0,1h \
    --dhcp-range=set:p1,10.78.0.100,10.78.0.150,255.255.255.0,1h \
    --dhcp-option=tag:p0,option:router,10.77.0.1 --dhcp-option=tag:p0,option:dns-server,10.77.0.53 \
    --dhcp-option=tag:p1,option:router,10.78.0.1 --dhcp-option=tag:p1,option:dns-server,10.78.0.53 \
    --enable-ra --dhcp-range=::,constructor:p1,ra-only,64,1h --log-dhcp
}

inside() {
  ns_private_mounts
  ns_overlay /etc etc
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
    ns_overlay "$actions" actions
    sed "s|@LANVANE_NETSH_PATH@|$(realpath "$NM_TEST_NETSH")|" \
      "$root/packaging/polkit/org.lanvane.netsh.policy.in" >"$actions/org.lanvane.netsh.policy"
  fi
  ns_system_bus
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
  NM_TEST_HARNESS=$self NM_TEST_USER=$user NM_TEST_RULES=/etc/polkit-1/rules.d \
    ns_command "${NM_TEST_LOGS:-}" 40 "$state/NetworkManager.log" -- "$@" || status=$?
  stop_nm
  ns_stop_dhcp
  return $status
}

case ${1:-} in
  start-nm) start_nm ;;
  stop-nm) stop_nm ;;
  start-dhcp) start_dhcp ;;
  stop-dhcp) ns_stop_dhcp ;;
  *) ns_subcommand "$@" ;;
esac
