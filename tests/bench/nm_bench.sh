#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times netsh's NetworkManager path against nmcli, in the same run, against a real
# NetworkManager with real DHCP in the private namespaces of tests/netsh/nm-namespace.sh:
#   static: a static -> static switch of nm1 through "netsh exec SCRIPT" against the same change
#           made with "nmcli connection modify" + "nmcli device reapply";
#   dhcp:   a static -> DHCP switch through "netsh exec" (until the lease is held) against
#           "nmcli connection up" of a DHCP profile (which also waits for the lease);
#   two:    a static -> static switch of nm0 and nm1 together, IPv6 off on both, against
#           "nmcli connection modify" of both + "nmcli device reapply" of both;
#   two+ra: the same with router discovery on both (nm1's side sends router advertisements,
#           so NetworkManager's reapply takes nm1's IPv6 down and puts it back).
# Prints the median of each and the ratios (netsh / nmcli); the goal is at most 1.2 for all.
# Usage: tests/bench/nm_bench.sh [path/to/netsh]   (RUNS=N sets the runs per measure, 30)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
netsh=$(realpath "${1:-$root/build/bin/netsh}")
runs=${RUNS:-30}

if [ "${NM_BENCH_INSIDE:-}" != 1 ]; then
  [ -x "$netsh" ] || { echo "nm_bench: no netsh at $netsh (build it first)" >&2; exit 1; }
  NM_BENCH_INSIDE=1 exec "$root/tests/netsh/nm-namespace.sh" run "$(realpath "$0")" "$netsh"
fi

scratch=$(mktemp -d /tmp/nm-bench-XXXXXX)
trap 'rm -rf "$scratch"' EXIT

now() { local t=${EPOCHREALTIME/[.,]/}; echo "$t"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Two static profiles of nm1 and one DHCP profile, as netsh scripts.
static_script() {  # static_script HOST GATEWAY_METRIC
  cat <<EOF
pushd interface ip
set address name="nm1" source=static addr=10.78.0.$1 mask=255.255.255.0 gateway=10.78.0.1 gwmetric=$2
add route prefix=10.50.0.0/16 interface="nm1" nexthop=10.78.0.2 metric=20
set dns name="nm1" source=static addr=192.0.2.$1 register=PRIMARY
popd
EOF
}
static_script 10 7 >"$scratch/a.txt"
static_script 20 8 >"$scratch/b.txt"
cat >"$scratch/dhcp.txt" <<'EOF'
pushd interface ip
set address name="nm1" source=dhcp
set dns name="nm1" source=dhcp register=PRIMARY
popd
EOF

nmcli_static() {  # the same change as static_script, through nmcli
  nmcli connection modify nm1 ipv4.method manual ipv4.addresses "10.78.0.$1/24" \
    ipv4.gateway 10.78.0.1 ipv4.route-metric "$2" ipv4.routes "10.50.0.0/16 10.78.0.2 20" \
    ipv4.dns "192.0.2.$1" ipv4.ignore-auto-dns yes
  nmcli device reapply nm1 >/dev/null
}

# Both ways must reach the same state, or the timing compares different work.
state() { ip -4 addr show dev nm1 scope global | grep -o 'inet [^ ]*'; ip -4 route show dev nm1; }
"$netsh" exec "$scratch/a.txt"
"$netsh" exec "$scratch/b.txt"
netsh_state=$(state)
"$netsh" exec "$scratch/a.txt"
nmcli_static 20 8
sleep 0.2
nmcli_state=$(state)
if [ "$netsh_state" != "$nmcli_state" ]; then
  echo "nm_bench: netsh exec and nmcli did not make the same change" >&2
  diff <(echo "$netsh_state") <(echo "$nmcli_state") >&2 || true
  exit 1
fi

for _ in $(seq "$runs"); do  # alternated, so that drift in the machine's load hits both alike
  "$netsh" exec "$scratch/a.txt"
  t0=$(now); "$netsh" exec "$scratch/b.txt"; t1=$(now)
  echo $((t1 - t0)) >>"$scratch/static_netsh"
  "$netsh" exec "$scratch/a.txt"
  t0=$(now); nmcli_static 20 8; t1=$(now)
  echo $((t1 - t0)) >>"$scratch/static_nmcli"
done

# A DHCP profile for nmcli to bring up, and nm1's own profile kept static between runs.
nmcli connection add type ethernet ifname nm1 con-name nm1-dhcp autoconnect no \
  ipv4.method auto ipv6.method disabled >/dev/null
lease() { ip -4 addr show dev nm1 scope global dynamic | grep -q inet; }
for _ in $(seq "$runs"); do
  "$netsh" exec "$scratch/a.txt"
  t0=$(now); "$netsh" exec "$scratch/dhcp.txt"; t1=$(now)
  lease || { echo "nm_bench: netsh exec returned without a DHCP lease" >&2; exit 1; }
  echo $((t1 - t0)) >>"$scratch/dhcp_netsh"
  nmcli connection up nm1 >/dev/null
  "$netsh" exec "$scratch/a.txt"
  t0=$(now); nmcli connection up nm1-dhcp >/dev/null; t1=$(now)
  lease || { echo "nm_bench: nmcli connection up returned without a DHCP lease" >&2; exit 1; }
  echo $((t1 - t0)) >>"$scratch/dhcp_nmcli"
  nmcli connection up nm1 >/dev/null
done

# Both interfaces, IPv6 as $3 says ("ipv6=disabled" or "routerdiscovery=enabled").
two_script() {  # two_script HOST GATEWAY_METRIC IPV6
  cat <<EOF
pushd interface ip
set address name="nm0" source=static addr=10.77.0.$1 mask=255.255.255.0 gateway=10.77.0.1 gwmetric=$(($2 + 10))
set dns name="nm0" source=static addr=192.0.2.$1 register=PRIMARY
set address name="nm1" source=static addr=10.78.0.$1 mask=255.255.255.0 gateway=10.78.0.1 gwmetric=$2
add route prefix=10.50.0.0/16 interface="nm1" nexthop=10.78.0.2 metric=20
set dns name="nm1" source=static addr=192.0.2.$1 register=PRIMARY
popd
pushd interface ipv6
set interface interface="nm0" $3
set interface interface="nm1" $3
popd
EOF
}
nmcli_two() {  # the same change as two_script, through nmcli (IPv6 as it is)
  nmcli connection modify "lanvane nm0" ipv4.method manual ipv4.addresses "10.77.0.$1/24" \
    ipv4.gateway 10.77.0.1 ipv4.route-metric "$(($2 + 10))" ipv4.dns "192.0.2.$1" \
    ipv4.ignore-auto-dns yes
  nmcli connection modify nm1 ipv4.method manual ipv4.addresses "10.78.0.$1/24" \
    ipv4.gateway 10.78.0.1 ipv4.route-metric "$2" ipv4.routes "10.50.0.0/16 10.78.0.2 20" \
    ipv4.dns "192.0.2.$1" ipv4.ignore-auto-dns yes
  nmcli device reapply nm0 >/dev/null
  nmcli device reapply nm1 >/dev/null
}
two_state() { for i in nm0 nm1; do ip -4 addr show dev $i scope global | grep -o 'inet [^ ]*'; ip -4 route show dev $i; done; }
slaac_held() { ip -6 addr show dev nm1 scope global | grep -q 'inet6 2001:db8:78:'; }

nmcli connection delete nm1-dhcp >/dev/null
for ipv6 in ipv6=disabled routerdiscovery=enabled; do
  name=two; [ "$ipv6" = ipv6=disabled ] || name=two+ra
  two_script 10 7 "$ipv6" >"$scratch/two-a.txt"
  two_script 20 8 "$ipv6" >"$scratch/two-b.txt"
  "$netsh" exec "$scratch/two-a.txt"
  "$netsh" exec "$scratch/two-b.txt"
  netsh_state=$(two_state)
  "$netsh" exec "$scratch/two-a.txt"
  nmcli_two 20 8
  sleep 0.2
  if [ "$netsh_state" != "$(two_state)" ]; then
    echo "nm_bench: netsh exec and nmcli did not make the same change ($name)" >&2
    diff <(echo "$netsh_state") <(two_state) >&2 || true
    exit 1
  fi
  if [ "$name" = two+ra ]; then
    for _ in $(seq 100); do slaac_held && break; sleep 0.1; done
    slaac_held || { echo "nm_bench: nm1 got no address from router advertisements" >&2; exit 1; }
  fi
  for _ in $(seq "$runs"); do
    "$netsh" exec "$scratch/two-a.txt"
    t0=$(now); "$netsh" exec "$scratch/two-b.txt"; t1=$(now)
    [ "$name" = two ] || slaac_held || { echo "nm_bench: netsh exec returned without nm1's SLAAC address" >&2; exit 1; }
    echo $((t1 - t0)) >>"$scratch/${name}_netsh"
    "$netsh" exec "$scratch/two-a.txt"
    t0=$(now); nmcli_two 20 8; t1=$(now)
    echo $((t1 - t0)) >>"$scratch/${name}_nmcli"
  done
done

report() {
  local name=$1 ours theirs
  ours=$(median <"$2")
  theirs=$(median <"$3")
  printf '%-6s netsh %8.0f us   %-36s %8.0f us   ratio %.2f\n' "$name" "$ours" "$4" "$theirs" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')"
}
echo "nm_bench: medians of $runs runs; NetworkManager $(NetworkManager --version)"
report static "$scratch/static_netsh" "$scratch/static_nmcli" "nmcli connection modify + reapply"
report dhcp "$scratch/dhcp_netsh" "$scratch/dhcp_nmcli" "nmcli connection up (DHCP)"
report two "$scratch/two_netsh" "$scratch/two_nmcli" "nmcli modify + reapply, 2 interfaces"
report two+ra "$scratch/two+ra_netsh" "$scratch/two+ra_nmcli" "the same, router advertisements"
