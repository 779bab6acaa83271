#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# `lanvanectl diff` and `lanvanectl status` against what `netsh exec` does, over a table of
# machine states and saved dumps: diff says "changes nothing" and status lists the configuration
# exactly when exec says "nothing to change", and then nothing has moved; otherwise exec
# changes something (or, where diff says applying fails, fails).
#
#   diff-agrees.sh LANVANECTL NETSH            the kernel path, in private namespaces of its own
#   nm-namespace.sh run diff-agrees.sh LANVANECTL NETSH --nm
#                                              through NetworkManager (nm0, nm1 and the
#                                              unmanaged km0 of nm-namespace.sh)
#   resolved-namespace.sh run diff-agrees.sh LANVANECTL NETSH --resolved
#                                              the kernel path beside systemd-resolved, with
#                                              systemd-networkd's DHCP on rs0 and the unmanaged
#                                              rs1 of resolved-namespace.sh
#
# Exits 77 (a skip) when not root.
set -euo pipefail

ctl=$(realpath "$1")
netsh=$(realpath "$2")
mode=${3:-}
if [ "$(id -u)" -ne 0 ]; then
  echo "diff-agrees: skipped: needs root for private namespaces" >&2
  exit 77
fi
if [ -z "$mode" ]; then
  exec unshare -n -m --propagation private "$0" "$ctl" "$netsh" --kernel
fi

work=$(mktemp -d /tmp/lanvane-agree.XXXXXX)
trap 'rm -rf "$work"' EXIT
if [ "$mode" = --kernel ]; then
  : >"$work/resolv.conf"
  mount --bind "$work/resolv.conf" /etc/resolv.conf
fi
cd "$work"
failures=0

fail() {
  echo "diff-agrees: $*" >&2
  failures=$((failures + 1))
}

# What exec may change, without what moves by itself (address lifetimes count down).
machine() {
  ip -4 -o addr show | sed 's/ *valid_lft.*//'
  ip -6 -o addr show scope global | sed 's/ *valid_lft.*//'
  ip route show table all | grep -v '^local\|^broadcast\|^multicast' | sed 's/ expires [0-9]*sec//'
  ip rule show
  ip -6 rule show
  ip -o link show | sed -n 's/^[0-9]*: \([^:@]*\).* mtu \([0-9]*\).*/\1 mtu \2/p'
  cat /etc/resolv.conf
  [ "$mode" != --resolved ] || resolvectl dns
  if [ "$mode" = --nm ]; then
    nmcli -t -f NAME,DEVICE connection show --active | sort
    ls /etc/NetworkManager/system-connections
  fi
}

dump_now() { "$netsh" interface ip dump; }

# check NAME EXPECTED: config/netconfig0.txt holds the saved dump; EXPECTED is "nothing",
# "changes" or "fails".
check() {
  local name=$1 expected=$2 diff status exec_status=0 before after
  diff=$("$ctl" diff 0 2>&1) || true
  status=$("$ctl" status 2>/dev/null) || true
  before=$(machine)
  "$netsh" exec config/netconfig0.txt >"$work/out" 2>"$work/err" || exec_status=$?
  after=$(machine)
  local said_diff=changes said_exec=changes in_effect=no
  grep -q 'applying it changes nothing' <<<"$diff" && said_diff=nothing
  grep -q 'applying it fails' <<<"$diff" && said_diff=fails
  grep -q 'nothing to change' "$work/err" && said_exec=nothing
  [ $exec_status -ne 0 ] && said_exec=fails
  grep -q '^0	' <<<"$status" && in_effect=yes
  [ "$said_diff" = "$said_exec" ] ||
    fail "$name: diff says $said_diff, exec $said_exec
--- diff:
$diff
--- exec:
$(cat "$work/err")"
  [ "$said_exec" = "$expected" ] || fail "$name: exec $said_exec, expected $expected: $(cat "$work/err")"
  { [ "$said_diff" = nothing ] && [ $in_effect = yes ]; } ||
    { [ "$said_diff" != nothing ] && [ $in_effect = no ]; } ||
    fail "$name: status (in effect: $in_effect) and diff ($said_diff) disagree"
  if [ "$said_exec" = changes ]; then
    [ "$before" != "$after" ] || fail "$name: exec said it changed something, but nothing moved"
  elif [ "$before" != "$after" ]; then
    fail "$name: exec $said_exec, but the machine moved:
$(diff <(echo "$before") <(echo "$after") || true)"
  fi
  echo "diff-agrees: $name: $said_exec"
}

save() { printf '%s\n' "$1" >config/netconfig0.txt; }

# ---- The kernel path ----

kernel_reset() {
  ip link del v0 2>/dev/null || true
  ip link del br9 2>/dev/null || true
  ip link add v0 type veth peer name v1
  ip link set v0 up
  ip link set v1 up
  ip addr add 10.50.0.2/24 dev v1
  printf 'search lan.example\nnameserver 192.0.2.53\n' >/etc/resolv.conf
}

static_state() {
  ip addr add 10.40.0.2/24 dev v0
  ip addr add 10.40.0.3/24 dev v0
  ip route add default via 10.40.0.1 dev v0 metric 5
  ip route add 10.41.0.0/16 via 10.40.0.9 dev v0 proto static
}

# What dhclient leaves: an address with a lifetime, its gateway and its classless static route
# added with a plain "ip route add".
lease_state() {
  ip addr add 10.60.0.100/24 dev v0 valid_lft 600 preferred_lft 600
  ip route add default via 10.60.0.1 dev v0
  ip route add 10.61.0.0/16 via 10.60.0.5 dev v0
}

absent_block='pushd interface ip
set address name="tun7" source=static addr=10.99.0.1 mask=255.255.255.0
popd'

kernel_cases() {
  ip link set lo up
  kernel_reset
  "$ctl" capture base >/dev/null

  kernel_reset; static_state; save "$(dump_now)"
  check "the dump just taken" nothing

  kernel_reset; static_state; save "$(dump_now | grep -v 'addr=10.40.0.3')"
  check "an address fewer" changes

  kernel_reset; static_state; save "$(dump_now | sed 's/192.0.2.53/192.0.2.99/')"
  check "other DNS servers" changes

  kernel_reset; lease_state; save "$(dump_now)"
  check "a DHCP client's lease, gateway and classless route" nothing

  kernel_reset; static_state; save "$(dump_now)"
  ip rule add priority 100 from 10.40.0.0/24 table 100
  ip route add blackhole 10.77.0.0/16
  check "a rule and a blackhole route that the dump does not list" changes

  kernel_reset; static_state; ip route add blackhole 10.77.0.0/16; save "$(dump_now)"
  check "a dump with a blackhole route" nothing

  kernel_reset; static_state; save "$(dump_now)"
  ip link set v0 mtu 1400
  check "another MTU" changes

  kernel_reset; static_state; save "$(dump_now | grep -v 'set subinterface\|routerdiscovery')"
  ip link set v0 mtu 1400
  check "a dump that leaves the MTU and router discovery unsaid" nothing

  # The resolver file's servers go with a statically configured interface where there is one
  # (they are its servers then), and are the DHCP client's where there is none.
  kernel_reset; ip addr flush dev v1; lease_state; save "$(dump_now)"
  printf 'nameserver 198.51.100.1\n' >/etc/resolv.conf  # the client's servers, renewed
  check "a DHCP client's lease after its servers changed" nothing

  kernel_reset; lease_state; save "$(dump_now)"
  printf 'nameserver 198.51.100.1\n' >/etc/resolv.conf
  check "the servers of a static interface beside a lease, changed" changes

  kernel_reset; lease_state
  save 'pushd interface ip
set address name="v0" source=static addr=10.60.0.100 mask=255.255.255.0 gateway=10.60.0.1 gwmetric=0
popd'
  check "the leased address made static" changes

  kernel_reset; static_state; save "$(dump_now)
$absent_block"
  check "an interface that is not here" nothing

  kernel_reset; static_state; save "$(dump_now)
pushd interface ip
set dns name=\"tun7\" source=static addr=192.0.2.99
popd"
  check "the DNS servers of an interface that is not here" changes

  kernel_reset; static_state; save "$absent_block"
  check "none of its interfaces here" fails

  kernel_reset; static_state; save "$(dump_now)
pushd interface ip
set dns name=\"v1\" source=dhcp
popd"
  check "DNS left to DHCP where the resolver file holds them" nothing

  kernel_reset; static_state
  ip link add br9 type bridge
  ip link set br9 up
  ip addr add 172.30.0.1/24 dev br9
  save "$(dump_now)
pushd interface ip
set address name=\"br9\" source=static addr=172.31.0.1 mask=255.255.255.0
popd"
  check "a bridge another program runs" nothing

  save 'pushd interface ip
set address name="br9" source=static addr=172.31.0.1 mask=255.255.255.0
popd'
  check "only a bridge another program runs" fails

  # wg-quick's and tailscale's rules and tables, on tun devices, after the capture; then an
  # older dump that lists rules of theirs.
  kernel_reset; static_state; save "$(dump_now)"
  tunnels_up
  check "tunnels that came up after the capture" nothing

  save "$(dump_now)
pushd interface ip
add rule priority=5280 table=52
add rule priority=5290 fwmark=7 table=100
add route prefix=10.98.0.0/16 type=throw table=52
popd"
  check "an older dump that lists the tunnels' rules and routes" nothing
  tunnels_down
}

tunnels_up() {
  ip tuntap add dev wg0 mode tun
  ip tuntap add dev ts0 mode tun
  ip link set wg0 up
  ip link set ts0 up
  ip route add 0.0.0.0/0 dev wg0 table 51820
  ip rule add not fwmark 51820 table 51820
  ip rule add table main suppress_prefixlength 0
  ip rule add pref 5210 fwmark 0x80000/0xff0000 table main
  ip rule add pref 5250 fwmark 0x80000/0xff0000 type unreachable
  ip rule add pref 5270 table 52
  ip route add 100.64.0.0/10 dev ts0 table 52
  ip route add throw 127.0.0.0/8 table 52
}

tunnels_down() {
  ip link del wg0
  ip link del ts0
  ip route flush table 52
  ip rule del pref 5210
  ip rule del pref 5250
  ip rule del pref 5270
  ip rule del table 51820
  ip rule del table main suppress_prefixlength 0
}

# ---- Through NetworkManager ----

nm_cases() {
  nmcli connection add type ethernet ifname nm0 con-name nm0 ipv4.method manual \
    ipv4.addresses 10.77.0.20/24 ipv4.gateway 10.77.0.1 ipv4.dns 10.77.0.53 ipv6.method disabled \
    >/dev/null
  nmcli connection up nm0 >/dev/null
  "$ctl" capture base >/dev/null
  local now
  now=$(dump_now)

  save "$now"
  check "the dump just taken" nothing

  save "$(sed 's/10.77.0.53/10.77.0.54/' <<<"$now")"
  check "other DNS servers" changes

  # nm1 holds a DHCP lease with DHCP's servers; servers set there by hand differ from them.
  save "$now"
  nmcli connection modify nm1 ipv4.dns 1.1.1.1 >/dev/null
  nmcli device reapply nm1 >/dev/null
  check "DHCP's servers, where servers were set by hand" changes
  check "DHCP's servers, once applied" nothing

  # km0 is unmanaged: a script naming it unchanged beside a change through NetworkManager.
  save "$(sed 's/10.77.0.20/10.77.0.21/' <<<"$now")"
  check "a change beside an unmanaged interface that stays" changes

  # As a desktop user whom NetworkManager lets change its connections: a switch through it
  # beside km0, which stays as it is, asks nobody for an administrator's password (a stand-in
  # bound over pkexec tells whether it was run); a change of km0 itself does.
  local grant='org.freedesktop.NetworkManager.settings.modify.system'
  local control='org.freedesktop.NetworkManager.network-control'
  printf '%s\n' 'polkit.addRule(function(action, subject) {' \
    "  if (subject.user == \"$NM_TEST_USER\" &&" \
    "      (action.id == \"$grant\" || action.id == \"$control\"))" \
    '    return polkit.Result.YES;' \
    '  return polkit.Result.NOT_HANDLED;' \
    '});' >"$NM_TEST_RULES/50-lanvane-agree.rules"
  sleep 0.5
  printf '#!/bin/sh\necho "$*" >>%s/pkexec-asked\nexit 126\n' "$work" >"$work/pkexec"
  : >"$work/pkexec-asked"
  chmod 666 "$work/pkexec-asked"
  chmod 755 "$work/pkexec" "$work" "$work/config"
  mount --bind "$work/pkexec" "$(command -v pkexec)"
  as_user() { setpriv --reuid="$NM_TEST_USER" --regid=nogroup --clear-groups "$@"; }
  save "$(sed 's/10.77.0.21/10.77.0.22/' <<<"$(dump_now)")"
  chmod 644 config/netconfig0.txt
  as_user "$netsh" exec config/netconfig0.txt 2>"$work/err" ||
    fail "as the desktop user: $(cat "$work/err")"
  [ ! -s "$work/pkexec-asked" ] || fail "pkexec was asked for a switch that leaves km0 alone"
  grep -q 10.77.0.22 <<<"$(ip -4 addr show dev nm0)" || fail "as the desktop user: nm0 did not change"
  save "$(dump_now)
pushd interface ip
set address name=\"km0\" source=static addr=10.79.0.9 mask=255.255.255.0
popd"
  chmod 644 config/netconfig0.txt
  as_user "$netsh" exec config/netconfig0.txt 2>"$work/err" && fail "km0 changed without pkexec"
  [ -s "$work/pkexec-asked" ] || fail "pkexec was not asked for a change of km0: $(cat "$work/err")"
  umount "$(command -v pkexec)"
  rm -f "$NM_TEST_RULES/50-lanvane-agree.rules"
  echo "diff-agrees: as the desktop user: pkexec asked only for km0's change"

  ip link add br9 type bridge
  ip link set br9 up
  ip addr add 172.30.0.1/24 dev br9
  for _ in $(seq 100); do
    grep -q '^br9:connected (externally)' <<<"$(nmcli -t -f DEVICE,STATE device)" && break
    sleep 0.05
  done
  now=$(dump_now)
  save "$now
pushd interface ip
set address name=\"br9\" source=static addr=172.31.0.1 mask=255.255.255.0
popd"
  check "a bridge NetworkManager only watches" nothing
  [ ! -e /etc/NetworkManager/system-connections/br9.nmconnection ] ||
    fail "a connection was written for br9"
}

# ---- Beside systemd-resolved ----

# The servers that resolved holds for a link, as "resolvectl dns" lists them.
servers_of() { resolvectl dns "$1" | sed 's/^[^:]*: *//'; }

resolved_cases() {
  "$ctl" capture base >/dev/null
  local leased
  leased=$(dump_now)
  grep -q '^set dns name="rs0" source=dhcp' <<<"$leased" ||
    fail "rs0's servers from networkd's DHCP lease are not dumped as DHCP's: $leased"
  save "$leased"
  check "the dump just taken" nothing

  # Servers set by hand over those of networkd's DHCP lease, and back.
  save "$(sed 's/^set dns name="rs0" source=dhcp.*/set dns name="rs0" source=static addr=192.0.2.9/' \
    <<<"$leased")"
  check "servers set by hand over DHCP's" changes
  [ "$(servers_of rs0)" = 192.0.2.9 ] || fail "rs0 holds $(servers_of rs0), not 192.0.2.9"
  check "servers set by hand, once applied" nothing
  grep -q '^set dns name="rs0" source=static addr=192.0.2.9 ' <<<"$(dump_now)" ||
    fail "servers set by hand are dumped as: $(dump_now | grep 'dns name="rs0"')"
  save "$leased"
  check "DHCP's servers, where servers were set by hand" changes
  [ "$(servers_of rs0)" = "$("$RESOLVED_TEST_HARNESS" dhcp-servers rs0)" ] ||
    fail "rs0 holds $(servers_of rs0) after its return to DHCP, not its lease's"
  check "DHCP's servers, once applied" nothing

  # No servers at all set by hand is not DHCP's either.
  resolvectl dns rs0 ''
  check "DHCP's servers, where none were set by hand" changes
  [ -n "$(servers_of rs0)" ] || fail "rs0 holds no servers after its return to DHCP"

  # rs1, which no manager runs: whatever servers it has were set over resolved's bus.
  save "$leased
pushd interface ip
set dns name=\"rs1\" source=static addr=192.0.2.7
popd"
  check "servers of a link no manager runs" changes
  save "$(dump_now)"
  check "servers of a link no manager runs, dumped" nothing
  save "$leased
pushd interface ip
set dns name=\"rs1\" source=dhcp
popd"
  check "a link no manager runs, left to DHCP" changes
  [ -z "$(servers_of rs1)" ] || fail "rs1 holds $(servers_of rs1) after its return to DHCP"
}

case $mode in
  --nm) nm_cases ;;
  --resolved) resolved_cases ;;
  *) kernel_cases ;;
esac
[ $failures -eq 0 ] || { echo "diff-agrees: $failures failed" >&2; exit 1; }
