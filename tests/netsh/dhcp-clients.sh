#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# netsh beside real DHCP clients (dhclient, dhcpcd, udhcpc), each in turn on a veth end whose
# peer, in a namespace of its own, runs dnsmasq with a router and classless static routes
# (option 121). Each client must be recognised, its routes left out of the dump and kept by an
# exec of that dump, and a static switch over it must name the client. When dnsmasq is given
# another router and other routes, the client's new routes are its own again.
#
#   dhcp-clients.sh NETSH      (as root; enters private network and mount namespaces itself)
#
# Exits 77 (a skip) when not root; a missing client is a failure where scripts/deps installs it.
set -euo pipefail

netsh=$(realpath "$1")
if [ "$(id -u)" -ne 0 ]; then
  echo "dhcp-clients: skipped: needs root for private namespaces" >&2
  exit 77
fi
if [ "${2:-}" != __inside ]; then
  # A UTS namespace too (dhclient's script sets the host name the DHCP server gives), and a PID
  # namespace, so that stopping a client can only ever reach the clients started here.
  exec unshare -n -m -u -p -f --mount-proc --propagation private "$0" "$netsh" __inside
fi

work=$(mktemp -d /tmp/lanvane-dhcp.XXXXXX)
cleanup() {
  pkill -F "$work/client.pid" 2>/dev/null || true
  pkill -x dhcpcd 2>/dev/null || true
  pkill -F "$work/dnsmasq.pid" 2>/dev/null || true
  ip netns del dhcppeer 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# Whatever the clients' scripts write goes to a scratch file, never the machine's resolver file.
: >"$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf
export NETSH_RESOLV_CONF=$work/resolv.conf
# The clients' run and lease files stay in here too.
mount -t tmpfs tmpfs /run
mkdir -p /run/netns /run/dhcpcd
[ -d /var/lib/dhcpcd ] && mount -t tmpfs tmpfs /var/lib/dhcpcd

fail() {
  echo "dhcp-clients: $*" >&2
  exit 1
}

ip link set lo up
ip netns add dhcppeer
ip link add c0 type veth peer name s0
ip link set s0 netns dhcppeer
ip -n dhcppeer addr add 10.60.0.1/24 dev s0
ip -n dhcppeer addr add 10.60.0.2/24 dev s0
ip -n dhcppeer link set s0 up
ip link set c0 up

start_dhcp() {  # start_dhcp ROUTER CLASSLESS-ROUTES
  pkill -F "$work/dnsmasq.pid" 2>/dev/null || true
  rm -f "$work/dnsmasq.pid"
  ip netns exec dhcppeer dnsmasq --no-resolv --no-hosts --port=0 --bind-interfaces \
    --interface=s0 --except-interface=lo --dhcp-range=10.60.0.100,10.60.0.150,255.255.255.0,2m \
    --dhcp-option=option:router,"$1" --dhcp-option=option:dns-server,10.60.0.53 \
    --dhcp-option=option:classless-static-route,"$2" \
    --dhcp-leasefile="$work/dnsmasq.leases" --pid-file="$work/dnsmasq.pid" --user=root
  for _ in $(seq 100); do [ -s "$work/dnsmasq.pid" ] && return 0; sleep 0.05; done
  fail "dnsmasq did not start"
}

wait_route() {  # wait_route PATTERN: until `ip route` on c0 shows it
  for _ in $(seq 300); do
    grep -q "$1" <<<"$(ip -4 route show dev c0)" && return 0
    sleep 0.05
  done
  ip -4 route show dev c0 >&2
  fail "$client: no route matching '$1' came"
}

# Until the client's routes stay the same for a second: a client may answer one renewal twice
# (udhcpc sets its address again each time, which takes the routes through it away for a moment).
settle() {
  local last now
  last=$(ip -4 route show dev c0)
  for _ in $(seq 40); do
    sleep 1
    now=$(ip -4 route show dev c0)
    [ "$now" = "$last" ] && return 0
    last=$now
  done
  fail "$client: its routes keep moving"
}

start_client() {
  case $client in
    dhclient)
      dhclient -4 -pf "$work/client.pid" -lf "$work/dhclient.leases" c0 ;;
    dhcpcd)
      dhcpcd -4 -b -L --nohook resolv.conf c0 >/dev/null 2>&1 ;;
    udhcpc)
      udhcpc -b -i c0 -p "$work/client.pid" -s /etc/udhcpc/default.script -O staticroutes \
        >/dev/null 2>&1 ;;
  esac
}

stop_client() {
  case $client in
    dhcpcd) dhcpcd -x c0 >/dev/null 2>&1 || true; pkill -x dhcpcd || true ;;
    *) pkill -F "$work/client.pid" 2>/dev/null || true ;;
  esac
  for _ in $(seq 100); do pgrep -x "$client" >/dev/null || break; sleep 0.05; done
  ip addr flush dev c0
  ip route flush dev c0 2>/dev/null || true
}

for client in dhclient dhcpcd udhcpc; do
  command -v "$client" >/dev/null || fail "$client is not installed (scripts/deps installs it)"
  start_dhcp 10.60.0.1 "10.61.0.0/16,10.60.0.5,0.0.0.0/0,10.60.0.1"
  start_client
  # udhcpc leaves option 121 alone: its default route is its only one.
  if [ "$client" = udhcpc ]; then wait_route "default via 10.60.0.1"; else wait_route "10.61.0.0/16 via 10.60.0.5"; fi
  settle
  # A route of the user's own beside the client's, through the same gateway.
  ip route add 10.70.0.0/16 via 10.60.0.9 dev c0 proto static

  dump=$("$netsh" interface ip dump)
  grep -q 'set address name="c0" source=dhcp$' <<<"$dump" || fail "$client: lease not seen: $dump"
  grep -q 'add route prefix=10.61.0.0/16' <<<"$dump" && fail "$client: option 121 route dumped"
  grep -q 'gateway=10.60.0.1' <<<"$dump" && fail "$client: the DHCP gateway dumped"
  grep -q 'add route prefix=10.70.0.0/16 interface="c0" nexthop=10.60.0.9' <<<"$dump" ||
    fail "$client: the route set by hand is missing: $dump"
  printf '%s\n' "$dump" >"$work/dump.txt"

  before=$(ip -4 route show dev c0)
  "$netsh" exec "$work/dump.txt" 2>"$work/err" || fail "$client: exec failed: $(cat "$work/err")"
  grep -q 'nothing to change' "$work/err" || fail "$client: exec changed something: $(cat "$work/err")"
  [ "$(ip -4 route show dev c0)" = "$before" ] || fail "$client: routes moved"

  # The DHCP server now gives another router and other routes: after a renewal they are the
  # client's again, and the same dump still changes nothing.
  start_dhcp 10.60.0.2 "10.62.0.0/16,10.60.0.6,0.0.0.0/0,10.60.0.2"
  case $client in
    # dhclient sets routes only when it binds, never when it renews: start it afresh.
    dhclient) stop_client; rm -f "$work/dhclient.leases"; start_client ;;
    dhcpcd) dhcpcd -n c0 >/dev/null 2>&1 ;;
    udhcpc) pkill -USR1 -F "$work/client.pid" ;;  # renew now
  esac
  if [ "$client" = udhcpc ]; then new="default via 10.60.0.2"; else new="10.62.0.0/16 via 10.60.0.6"; fi
  wait_route "$new"
  settle
  grep -q '10.70.0.0/16' <<<"$(ip route show dev c0)" || ip route add 10.70.0.0/16 via 10.60.0.9 dev c0 proto static
  "$netsh" exec "$work/dump.txt" 2>"$work/err" || fail "$client: exec after the roam failed: $(cat "$work/err")"
  grep -q "$new" <<<"$(ip -4 route show dev c0)" || fail "$client: new routes lost: $(cat "$work/err"; ip -4 route show dev c0)"

  # A static switch over the client says which client will take the interface back.
  printf 'pushd interface ip\nset address name="c0" source=static addr=10.60.0.200 mask=255.255.255.0\npopd\n' \
    >"$work/static.txt"
  "$netsh" exec "$work/static.txt" 2>"$work/err" || fail "$client: static switch failed: $(cat "$work/err")"
  grep -q "warning: \"c0\" is set static over the DHCP lease .*: $client runs on it" "$work/err" ||
    fail "$client: the warning does not name it: $(cat "$work/err")"
  stop_client
  echo "dhcp-clients: $client: ok"
done
