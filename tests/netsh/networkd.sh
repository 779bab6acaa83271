#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# netsh on a server that a real systemd-networkd runs (networkd-namespace.sh: nd0 with DHCPv4,
# router advertisements and DHCPv6, the bridge ndbr0 that networkd creates and configures
# statically, its port nd1, and ku0 that networkd leaves alone):
#   - the dump holds networkd's interfaces (the bridge too) and says what networkd does of
#     router discovery, not what the kernel's accept_ra says;
#   - exec of the dump just taken changes nothing: links, addresses, routes of every table and
#     rules are the same before and after;
#   - a second configuration and back never touch networkd's DHCPv6 and SLAAC addresses nor
#     its RA routes, whatever routerdiscovery= says;
#   - two configurations of the bridge differ, and exec makes one the other;
#   - a static switch over networkd's DHCP says what networkd will do, and networkd does it.
#
#   networkd.sh NETSH      (inside networkd-namespace.sh run)
set -euo pipefail

netsh=$(realpath "$1")
[ -n "${ND_TEST_HARNESS:-}" ] || { echo "networkd: run me through networkd-namespace.sh run" >&2; exit 2; }
work=$(mktemp -d /tmp/lanvane-networkd.XXXXXX)
trap 'rm -rf "$work"' EXIT
export NETSH_RESOLV_CONF=/etc/resolv.conf  # the namespace's, on the /etc overlay

failures=0
fail() {
  echo "networkd: FAIL: $*" >&2
  failures=$((failures + 1))
}

# The whole machine as ip shows it, without what runs on its own (lifetimes, bridge timers).
snapshot() {
  {
    ip -d -j link
    ip -d -j addr
    ip -d -j -4 route show table all
    ip -d -j -6 route show table all
    ip -d -j -4 rule
    ip -d -j -6 rule
  } | sed -E 's/"(valid_life_time|preferred_life_time|expires|[a-z_]*_timer)":[0-9.]+//g'
}

# networkd's own: the DHCPv6 and SLAAC addresses of nd0 and its routes of protocol ra.
networkds() {
  ip -6 -o addr show dev nd0 scope global dynamic | awk '{print $4}' | sort
  ip -6 route show dev nd0 proto ra | sed -E 's/ expires [0-9]+sec//' | sort
}

# exec FILE, its messages in $work/out; the exit status is checked.
run_exec() {
  local file=$1 want=${2:-0} status=0
  "$netsh" exec "$file" >"$work/out" 2>&1 || status=$?
  [ "$status" -eq "$want" ] || fail "exec $(basename "$file") exited $status: $(cat "$work/out")"
}

"$netsh" interface ip dump >"$work/a.txt"
grep -q 'set address name="nd0" source=dhcp' "$work/a.txt" || fail "nd0 is not dumped as DHCP"
grep -q 'set interface interface="nd0" routerdiscovery=enabled' "$work/a.txt" ||
  fail "nd0 is not dumped with networkd's router discovery (IPv6AcceptRA=yes)"
grep -q 'set interface interface="ndbr0" routerdiscovery=disabled' "$work/a.txt" ||
  fail "ndbr0 is not dumped without router discovery (IPv6AcceptRA=no)"
grep -q 'set address name="ndbr0" source=static addr=10.82.0.2 mask=255.255.255.0' "$work/a.txt" &&
  grep -q 'set address name="ndbr0" gateway=10.82.0.1 gwmetric=50' "$work/a.txt" &&
  grep -q 'add address interface="ndbr0" address=2001:db8:82::2/64' "$work/a.txt" ||
  fail "networkd's bridge ndbr0 is not dumped with its address and gateway"
grep -q '^# Left out.*"nd1" (a port of "ndbr0")' "$work/a.txt" || fail "nd1 is not left out as ndbr0's port"
if grep -q '"ndbr0" (' "$work/a.txt"; then fail "ndbr0 is left out"; fi
[ $failures -eq 0 ] || { cat "$work/a.txt" >&2; exit 1; }

# 1. The dump just taken changes nothing.
networkds >"$work/networkds"
grep -q '/128$' "$work/networkds" && grep -q '^default via fe80' "$work/networkds" &&
  grep -q '^2001:db8:81::/64' "$work/networkds" ||
  fail "networkd has no DHCPv6 address or RA routes to keep: $(cat "$work/networkds")"
snapshot >"$work/before"
run_exec "$work/a.txt"
grep -q 'nothing to change' "$work/out" || fail "exec of the dump just taken: $(cat "$work/out")"
snapshot >"$work/after"
cmp -s "$work/before" "$work/after" || fail "exec of the dump just taken changed the machine"

# 2. A second configuration there (static addresses beside DHCP on nd0, router discovery said
#    off) and back: networkd's addresses and routes stay, the sysctl is not fought.
sed -e '/set address name="nd0" source=dhcp/a add address name="nd0" addr=10.81.0.222 mask=255.255.255.0' \
  -e '/set interface interface="nd0" routerdiscovery=enabled/{s/enabled/disabled/;a add address interface="nd0" address=2001:db8:85::abcd/64
}' "$work/a.txt" >"$work/b.txt"
run_exec "$work/b.txt"
grep -q 'routerdiscovery=disabled on "nd0" is left to systemd-networkd' "$work/out" ||
  fail "no word that router discovery on nd0 is networkd's: $(cat "$work/out")"
ip -4 addr show dev nd0 | grep -q 'inet 10.81.0.222/24' || fail "b.txt: no static address on nd0"
ip -6 addr show dev nd0 | grep -q 'inet6 2001:db8:85::abcd/64' || fail "b.txt: no static IPv6 address on nd0"
[ "$(cat /proc/sys/net/ipv6/conf/nd0/accept_ra)" = 0 ] || fail "b.txt changed nd0's accept_ra"
diff <(networkds) "$work/networkds" >&2 || fail "b.txt touched networkd's DHCPv6/SLAAC addresses or RA routes"
"$netsh" interface ip dump >"$work/b-dump.txt"
cmp -s "$work/a.txt" "$work/b-dump.txt" && fail "the second configuration dumps as the first"
run_exec "$work/a.txt"
diff <(networkds) "$work/networkds" >&2 || fail "going back touched networkd's DHCPv6/SLAAC addresses or RA routes"
snapshot >"$work/back"
cmp -s "$work/before" "$work/back" ||
  { diff <(tr , '\n' <"$work/before") <(tr , '\n' <"$work/back") >&2; fail "going back to a.txt did not give the machine back"; }

# 3. Two configurations of networkd's bridge differ, and exec makes one the other.
ip addr add 10.82.0.9/24 dev ndbr0
ip route add 10.84.0.0/16 via 10.82.0.1 dev ndbr0
"$netsh" interface ip dump >"$work/c.txt"
cmp -s "$work/a.txt" "$work/c.txt" && fail "two configurations of ndbr0 dump alike"
grep -q 'add address name="ndbr0" addr=10.82.0.9' "$work/c.txt" || fail "c.txt lacks ndbr0's second address"
run_exec "$work/a.txt"
ip -4 addr show dev ndbr0 | grep -q 10.82.0.9 && fail "exec of a.txt left ndbr0's second address"
ip route show 10.84.0.0/16 | grep -q . && fail "exec of a.txt left ndbr0's route"
run_exec "$work/c.txt"
ip -4 addr show dev ndbr0 | grep -q 'inet 10.82.0.9/24' || fail "exec of c.txt did not make ndbr0's second address"
run_exec "$work/a.txt"
ip -4 addr show dev ndbr0 | grep -q 'inet 10.82.0.2/24' || fail "ndbr0 lost networkd's static address"

# 4. A static switch over networkd's DHCP says what networkd does, and it does that: a restart
#    of networkd adds the lease back beside the static address, "networkctl reconfigure" takes
#    the interface back at once.
sed 's/set address name="nd0" source=dhcp/set address name="nd0" source=static addr=10.81.0.200 mask=255.255.255.0 gateway=10.81.0.1 gwmetric=5/' \
  "$work/a.txt" >"$work/s.txt"
leased() { ip -4 addr show dev nd0 | grep -q 'inet 10.81.0.1[0-9][0-9]/24.*dynamic'; }
static() { ip -4 addr show dev nd0 | grep -q 'inet 10.81.0.200/24'; }
wait_until() {  # wait_until DESCRIPTION COMMAND...
  local what=$1 deadline=$((SECONDS + 30))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || { fail "$what"; return 1; }
    sleep 0.2
  done
}
run_exec "$work/s.txt"
grep -q 'systemd-networkd runs DHCP on it: when the lease runs out (in [0-9]* s)' "$work/out" &&
  grep -q 'networkctl reconfigure nd0' "$work/out" || fail "no word of networkd's DHCP: $(cat "$work/out")"
static && ! leased || fail "s.txt: nd0 is not static"
diff <(networkds) "$work/networkds" >&2 || fail "the static switch touched networkd's IPv6"
"$ND_TEST_HARNESS" stop-networkd
"$ND_TEST_HARNESS" start-networkd
wait_until "after a restart, networkd did not add its lease back" leased
static || fail "after a restart, networkd removed the static address"
run_exec "$work/s.txt"
static && ! leased || fail "s.txt again: nd0 is not static"
# Back to DHCP needs networkd's lease: refused, changing nothing, with the way to get it.
run_exec "$work/a.txt" 1
grep -q 'holds no DHCP lease.*"networkctl reconfigure nd0" gives it its DHCP lease back' "$work/out" ||
  fail "a.txt over the static switch: $(cat "$work/out")"
static || fail "the refused a.txt changed nd0"
networkctl reconfigure nd0
wait_until "after networkctl reconfigure, networkd did not take nd0 back" sh -c "! ip -4 addr show dev nd0 | grep -q 10.81.0.200"
wait_until "after networkctl reconfigure, no lease" leased
ip route show default | grep -q ' metric 5 *$' && fail "after networkctl reconfigure, the static gateway stayed"
# Back to what networkd set, IPv6 included: the dump applies as it was taken.
"$ND_TEST_HARNESS" wait-networkd
run_exec "$work/a.txt"
grep -q 'nothing to change' "$work/out" || fail "after reconfigure, a.txt: $(cat "$work/out")"

[ $failures -eq 0 ] || exit 1
echo "networkd: all passed"
