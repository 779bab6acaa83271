#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times how long it takes, from a link coming up, until "lanvanectl where" names the saved
# configuration of the network it is on, when the gateway answers. Inside private network and
# mount namespaces: one veth interface whose other end, in a peer namespace, is the gateway.
# Each run takes the link down (which empties its neighbour table, as unplugging does), brings it
# up again with its default route, and runs "lanvanectl where" until it names the configuration
# (it does the first time when the gateway answers: the retries are counted). Prints the median,
# the fastest and the slowest run in milliseconds, wall clock.
# Usage: tests/bench/where_bench.sh [path/to/build/bin]   RUNS=N sets the runs (default 20).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
bin=$(realpath "${1:-$root/build/bin}")
runs=${RUNS:-20}

if [ "${WHERE_BENCH_INSIDE:-}" != 1 ]; then
  [ -x "$bin/lanvanectl" ] && [ -x "$bin/netsh" ] ||
    { echo "where_bench: no lanvanectl and netsh in $bin (build them first)" >&2; exit 1; }
  if [ "$(id -u)" -ne 0 ]; then
    echo "where_bench: needs root for private namespaces (unshare -n -m); skipped"
    exit 0
  fi
  WHERE_BENCH_INSIDE=1 exec unshare -n -m --propagation private "$0" "$bin"
fi

work=$(mktemp -d /tmp/lanvane-where-bench.XXXXXX)
trap 'ip netns del wherebench 2>/dev/null || true; rm -rf "$work"' EXIT
mount -t tmpfs tmpfs /run
mkdir -p /run/netns
printf 'nameserver 10.201.0.1\n' > "$work/resolv.conf"
mount --bind "$work/resolv.conf" /etc/resolv.conf

ip link set lo up
ip netns add wherebench
ip link add wb0 type veth peer name gw netns wherebench
ip -n wherebench link set gw address 02:00:00:00:0c:01 up
ip -n wherebench addr add 10.201.0.1/24 dev gw
ip link set wb0 up
ip addr add 10.201.0.2/24 dev wb0
ip route add default via 10.201.0.1
cd "$work"
"$bin/lanvanectl" capture bench > /dev/null

now() { date +%s%N; }
times=()
retries=0
for _ in $(seq "$runs"); do
  ip link set wb0 down
  start=$(now)
  ip link set wb0 up
  ip route add default via 10.201.0.1
  until "$bin/lanvanectl" where 2>/dev/null | grep -q '^0	bench$'; do retries=$((retries + 1)); done
  times+=($(( ($(now) - start) / 1000 )))
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
ms() { printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)); }
echo "link up to where naming the network ($runs runs, $retries retries):" \
  "median $(ms "${sorted[$((runs / 2))]}") ms, fastest $(ms "${sorted[0]}") ms," \
  "slowest $(ms "${sorted[$((runs - 1))]}") ms"
