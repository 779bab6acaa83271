#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Times the network shell against iproute2, in the same run, inside a private network namespace
# (one veth interface), with N addresses and N routes for each N of SIZES (16, 256, 4096):
#   exec:   "netsh exec SCRIPT" against "ip -batch FILE" making the same changes from the same
#           empty state (both make the same kernel changes: user and system time are shown apart);
#   steady: "netsh exec SCRIPT" again, when the interface already holds it (nothing to change),
#           against "ip -batch" replacing the same addresses and routes;
#   dump:   "netsh interface ip dump" against "ip -json addr show" plus "ip -json route show"
#           (two processes), and against one "ip -json -batch" running both;
#   start:  "netsh -h" against "ip -V", what starting each costs (the floor of the small sizes).
# Prints the median wall-clock time and the mean user and system time of each side (the
# commands' own processes, measured by wait4), the ratios netsh / ip of CPU time and of user
# time, and netsh's CPU time per address and route, which stays flat as N grows when the work
# is linear. Goals (CPU time): exec <= 0.8, steady <= 0.7, dump <= 0.8.
# Usage: tests/bench/netsh_bench.sh [path/to/netsh]
#   SIZES="16 256 4096" sets the sizes; RUNS=N the runs per measure (default: fewer for larger N).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
netsh=$(realpath "${1:-$root/build/bin/netsh}")
sizes=${SIZES:-16 256 4096}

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

# The timer: runs each command in turn (commands separated by "--then"), its output to
# /dev/null, and appends "WALL USER SYS" in microseconds, summed over them, to FILE. Only the
# commands' own processes are counted, not this timer's or the shell's start-up.
cat >"$scratch/runus.c" <<'EOF'
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long us(struct timeval t) { return t.tv_sec * 1000000LL + t.tv_usec; }

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  long long wall = 0, user = 0, sys = 0;
  for (int first = 2; first < argc;) {
    int last = first;
    while (last < argc && strcmp(argv[last], "--then") != 0) ++last;
    argv[last < argc ? last : argc] = NULL;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(argv[first], argv + first);
      _exit(127);
    }
    int status;
    struct rusage usage;
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return 2;
    clock_gettime(CLOCK_MONOTONIC, &t1);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "runus: %s failed\n", argv[first]);
      return 1;
    }
    wall += (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
    user += us(usage.ru_utime);
    sys += us(usage.ru_stime);
    first = last + 1;
  }
  FILE* out = fopen(argv[1], "a");
  if (!out) return 2;
  fprintf(out, "%lld %lld %lld\n", wall, user, sys);
  return fclose(out) == 0 ? 0 : 2;
}
EOF
cc -O2 -o "$scratch/runus" "$scratch/runus.c"
runus=$scratch/runus
ip=$(command -v ip)

echo 0 >/proc/sys/net/ipv6/conf/default/accept_dad
ip link add b0 type veth peer name b1
ip link set b0 up
ip link set b1 up

# Back to no address and no route (in a new namespace the main table does not exist yet, and
# flushing it fails; what is left would show in the comparison of states).
reset() {
  ip addr flush dev b0 scope global
  ip route flush dev b0 proto static 2>/dev/null || true
}

# N addresses in 10.20.0.0/16 (the first one primary, the others its secondaries) and N routes
# to 10.32.0.0/24 onwards through a gateway of that subnet.
write_inputs() {  # write_inputs N
  local n=$1 i
  {
    echo "pushd interface ip"
    echo "set address name=\"b0\" source=static addr=10.20.0.1 mask=255.255.0.0"
    for ((i = 2; i <= n; i++)); do
      echo "add address name=\"b0\" addr=10.20.$((i / 256)).$((i % 256)) mask=255.255.0.0"
    done
    for ((i = 0; i < n; i++)); do
      echo "add route prefix=10.$((32 + i / 256)).$((i % 256)).0/24 interface=\"b0\" nexthop=10.20.255.254 metric=10"
    done
    echo "popd"
  } >"$scratch/script.txt"
  for verb in add replace; do
    {
      for ((i = 1; i <= n; i++)); do echo "addr $verb 10.20.$((i / 256)).$((i % 256))/16 dev b0"; done
      for ((i = 0; i < n; i++)); do
        echo "route $verb 10.$((32 + i / 256)).$((i % 256)).0/24 via 10.20.255.254 dev b0 metric 10 proto static"
      done
    } >"$scratch/$verb.batch"
  done
  printf 'addr show\nroute show\n' >"$scratch/show.batch"
}

state() { ip -4 addr show dev b0; ip -4 route show dev b0; }

# Both tools must reach the same state, or the timing compares different work.
check_same() {
  local netsh_state ip_state
  reset
  "$netsh" exec "$scratch/script.txt"
  netsh_state=$(state)
  reset
  ip -batch "$scratch/add.batch"
  ip_state=$(state)
  if [ "$netsh_state" != "$ip_state" ]; then
    echo "netsh_bench: netsh exec and ip -batch did not make the same changes" >&2
    diff <(echo "$netsh_state") <(echo "$ip_state") >&2 || true
    exit 1
  fi
  ip -batch "$scratch/replace.batch"
  [ "$(state)" = "$ip_state" ] || { echo "netsh_bench: ip replace changed the state" >&2; exit 1; }
  "$netsh" exec "$scratch/script.txt"
  [ "$(state)" = "$ip_state" ] || { echo "netsh_bench: netsh changed a state it holds" >&2; exit 1; }
}

# The median of one column (1 wall, 2 user, 3 system) of a timing file.
median() {
  cut -d' ' -f"$2" "$1" | sort -n |
    awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# The mean of one column. The kernel splits a process's CPU time into user and system time by
# sampling at each clock tick, so for short runs one run's split is coarse; the mean over the runs
# is not.
mean() { awk -v c="$2" '{ t += $c } END { print t / NR }' "$1"; }
# The median CPU time (user + system) of a timing file: exact per run, whatever the split.
cpu() { awk '{ print $2 + $3 }' "$1" | sort -n | median /dev/stdin 1; }

# One row: both sides in ms (wall-clock: median; user and system time: mean), the ratios of CPU
# time (user + system, median) and of user time, and netsh's CPU time per address and route.
report() {  # report N MEASURE ANCHOR-NAME NETSH-FILE ANCHOR-FILE
  local n=$1 w u s c aw au as ac
  w=$(median "$4" 1) u=$(mean "$4" 2) s=$(mean "$4" 3) c=$(cpu "$4")
  aw=$(median "$5" 1) au=$(mean "$5" 2) as=$(mean "$5" 3) ac=$(cpu "$5")
  awk -v n="$n" -v m="$2" -v a="$3" -v w="$w" -v u="$u" -v s="$s" -v c="$c" -v aw="$aw" \
    -v au="$au" -v as="$as" -v ac="$ac" 'BEGIN {
      printf "%5d  %-6s  %8.2f %7.2f %7.2f   %8.2f %7.2f %7.2f   %5.2f %5.2f  %6.2f  %s\n",
        n, m, w / 1000, u / 1000, s / 1000, aw / 1000, au / 1000, as / 1000,
        c / ac, (au > 0 ? u / au : 0), n ? c / (2 * n) : 0, a
    }'
}

printf '%5s  %-6s  %-25s  %-25s  %-11s  %-6s  %s\n' N measure "netsh ms: wall user sys" \
  "ip ms: wall user sys" "ratio: cpu user" "us/entry" anchor
# What starting each program costs, doing nothing: the floor of the small sizes.
for _ in $(seq 101); do
  "$runus" "$scratch/start.netsh" "$netsh" -h
  "$runus" "$scratch/start.ip" "$ip" -V
done
report 0 start "netsh -h against ip -V" "$scratch/start.netsh" "$scratch/start.ip"
for n in $sizes; do
  runs=${RUNS:-$((n >= 4096 ? 11 : n >= 256 ? 41 : 101))}
  write_inputs "$n"
  check_same
  d=$scratch/$n
  mkdir "$d"
  for _ in $(seq "$runs"); do  # alternated, so that drift in the machine's load hits both alike
    reset
    "$runus" "$d/exec.netsh" "$netsh" exec "$scratch/script.txt"
    reset
    "$runus" "$d/exec.ip" "$ip" -batch "$scratch/add.batch"
  done
  for _ in $(seq "$runs"); do
    "$runus" "$d/steady.netsh" "$netsh" exec "$scratch/script.txt"
    "$runus" "$d/steady.ip" "$ip" -batch "$scratch/replace.batch"
  done
  for _ in $(seq "$runs"); do
    "$runus" "$d/dump.netsh" "$netsh" interface ip dump
    "$runus" "$d/dump.ip2" "$ip" -json addr show --then "$ip" -json route show
    "$runus" "$d/dump.ip1" "$ip" -json -batch "$scratch/show.batch"
  done
  report "$n" exec "ip -batch add ($runs runs)" "$d/exec.netsh" "$d/exec.ip"
  report "$n" steady "ip -batch replace" "$d/steady.netsh" "$d/steady.ip"
  report "$n" dump "ip -json addr + ip -json route" "$d/dump.netsh" "$d/dump.ip2"
  report "$n" dump "ip -json -batch (one process)" "$d/dump.netsh" "$d/dump.ip1"
done
