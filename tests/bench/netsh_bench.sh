#!/usr/bin/env bash
# Times the network shell against iproute2, in the same run, inside a private network namespace
# (one veth interface, 16 addresses, 32 routes):
#   apply: "netsh exec SCRIPT" against "ip -batch FILE" making the same changes from the same
#          empty state;
#   dump:  "netsh interface ip dump" against "ip -json addr show" plus "ip -json route show".
# Prints the median of each and both ratios (netsh / ip); the goal is a ratio of at most 1.5.
# Usage: tests/bench/netsh_bench.sh [path/to/netsh]   (RUNS=N sets the runs per measure, 200)
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
netsh=$(realpath "${1:-$root/build/bin/netsh}")
runs=${RUNS:-200}

if [ "${NETSH_BENCH_INSIDE:-}" != 1 ]; then
  [ -x "$netsh" ] || { echo "netsh_bench: no netsh at $netsh (build it first)" >&2; exit 1; }
  if [ "$(id -u)" -ne 0 ]; then
    echo "netsh_bench: needs root for a private network namespace (unshare -n); skipped"
    exit 0
  fi
  NETSH_BENCH_INSIDE=1 exec unshare -n "$0" "$netsh"
fi

scratch=$(mktemp -d /tmp/netsh-bench-XXXXXX)
trap 'rm -rf "$scratch"' EXIT
# The shell must never touch the machine's resolver file, even though this script sets no DNS.
export NETSH_RESOLV_CONF=$scratch/resolv.conf
: >"$NETSH_RESOLV_CONF"

echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad
ip link add b0 type veth peer name b1
ip link set b0 up
ip link set b1 up

script=$scratch/netconfig.txt
batch=$scratch/batch.txt
{
  echo "pushd interface ip"
  echo "set address name=\"b0\" source=static addr=10.20.0.1 mask=255.255.0.0"
  for i in $(seq 2 16); do echo "add address name=\"b0\" addr=10.20.0.$i mask=255.255.0.0"; done
  for i in $(seq 1 32); do
    echo "add route prefix=10.$((100 + i)).0.0/16 interface=\"b0\" nexthop=10.20.255.254 metric=$i"
  done
  echo "popd"
} >"$script"
{
  for i in $(seq 1 16); do echo "addr add 10.20.0.$i/16 dev b0"; done
  for i in $(seq 1 32); do echo "route add 10.$((100 + i)).0.0/16 via 10.20.255.254 dev b0 metric $i proto static"; done
} >"$batch"

reset() { ip addr flush dev b0 scope global; }

now() {
  if [ -n "${EPOCHREALTIME:-}" ]; then
    local t=${EPOCHREALTIME/[.,]/}
    echo "$t"  # microseconds
  else
    echo $(($(date +%s%N) / 1000))
  fi
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Both tools must reach the same state, or the timing compares different work.
reset
"$netsh" exec "$script"
netsh_state=$(ip -4 addr show dev b0; ip -4 route show dev b0)
reset
ip -batch "$batch"
ip_state=$(ip -4 addr show dev b0; ip -4 route show dev b0)
if [ "$netsh_state" != "$ip_state" ]; then
  echo "netsh_bench: netsh exec and ip -batch did not make the same changes" >&2
  diff <(echo "$netsh_state") <(echo "$ip_state") >&2 || true
  exit 1
fi

exec_netsh=$scratch/exec_netsh
exec_ip=$scratch/exec_ip
for _ in $(seq "$runs"); do  # alternated, so that drift in the machine's load hits both alike
  reset
  t0=$(now); "$netsh" exec "$script"; t1=$(now)
  echo $((t1 - t0)) >>"$exec_netsh"
  reset
  t0=$(now); ip -batch "$batch"; t1=$(now)
  echo $((t1 - t0)) >>"$exec_ip"
done

dump_netsh=$scratch/dump_netsh
dump_ip=$scratch/dump_ip
for _ in $(seq "$runs"); do
  t0=$(now); "$netsh" interface ip dump >/dev/null; t1=$(now)
  echo $((t1 - t0)) >>"$dump_netsh"
  t0=$(now); ip -json addr show >/dev/null; ip -json route show >/dev/null; t1=$(now)
  echo $((t1 - t0)) >>"$dump_ip"
done

report() {
  local name=$1 ours theirs
  ours=$(median <"$2")
  theirs=$(median <"$3")
  printf '%-6s netsh %8.0f us   %-28s %8.0f us   ratio %.2f\n' "$name" "$ours" "$4" "$theirs" \
    "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { print a / b }')"
}
echo "netsh_bench: medians of $runs runs; 1 interface, 16 addresses, 32 routes"
report exec "$exec_netsh" "$exec_ip" "ip -batch"
report dump "$dump_netsh" "$dump_ip" "ip -json addr + route show"
