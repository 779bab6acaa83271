#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# How often the window wakes up, and what CPU it takes, while nothing happens: starts lanvane
# under xvfb-run (QT_QPA_PLATFORM=xcb) in a temporary working directory holding a small
# catalogue (dumps of this machine by the real netsh, which only reads), lets it settle, then
# over a span reads, for all its threads (/proc/PID/task/*), the voluntary and nonvoluntary
# context switches (status) and the CPU time: utime + stime (stat, in clock ticks) and the time
# on CPU in nanoseconds (schedstat, where the kernel keeps it). Prints wake-ups and CPU ms per
# minute. Goals: no more than a few wake-ups a minute, under 10 ms of CPU a minute.
# Threads that end during the span take their context switches with them; utime and stime are
# the whole process's.
# Usage: tests/bench/idle_bench.sh [--tray] [path/to/lanvane]
#   --tray is passed to lanvane (started in the panel), when this lanvane knows it.
#   SETTLE=5 SPAN=60 CONFIGS=20 set the seconds to settle, the seconds measured, the catalogue.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
args=()
lanvane=
for arg in "$@"; do
  case $arg in
    --tray) args+=(--tray) ;;
    *) lanvane=$arg ;;
  esac
done
lanvane=$(realpath "${lanvane:-$root/build/bin/lanvane}")
netsh=$(dirname "$lanvane")/netsh
settle=${SETTLE:-5}
span=${SPAN:-60}
configs=${CONFIGS:-20}

[ -x "$lanvane" ] || { echo "idle_bench: no lanvane at $lanvane (build it first)" >&2; exit 1; }
[ -x "$netsh" ] || { echo "idle_bench: no netsh beside $lanvane" >&2; exit 1; }
command -v xvfb-run >/dev/null || { echo "idle_bench: xvfb-run is not installed" >&2; exit 1; }
if [ ${#args[@]} -gt 0 ] && ! grep -qaF -- --tray "$lanvane"; then
  echo "idle_bench: this lanvane does not know --tray; run without it" >&2
  args=()
fi

scratch=$(mktemp -d /tmp/lanvane-idle-bench-XXXXXX)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid"; fi
  wait 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

# A small catalogue: the machine's own dump, and copies with another address (not in effect).
mkdir -p "$scratch/work/config"
"$netsh" interface ip dump >"$scratch/work/config/netconfig0.txt"
{
  printf '[GLOBAL]\r\ncount=%d\r\n[CONFFILELIST]\r\n' "$configs"
  for ((n = 0; n < configs; n++)); do printf '%d=netconfig%d.txt\r\n' $n $n; done
  printf '[CONFTITLELIST]\r\n'
  for ((n = 0; n < configs; n++)); do printf '%d=place %d\r\n' $n $n; done
} >"$scratch/work/config/config.ini"
for ((n = 1; n < configs; n++)); do
  sed "s/addr=[0-9.]*/addr=10.99.0.$n/" "$scratch/work/config/netconfig0.txt" \
    >"$scratch/work/config/netconfig$n.txt"
done

# lanvane itself writes its pid, then becomes it (exec), under the X server that xvfb-run makes.
# With --tray, a panel to dock in (trayer, when installed) runs on the same display.
(cd "$scratch/work" && QT_QPA_PLATFORM=xcb exec xvfb-run -a sh -c \
  'pidfile=$0; if [ "${2-}" = --tray ] && command -v trayer >/dev/null; then
     trayer >/dev/null 2>&1 & sleep 1; fi
   echo $$ > "$pidfile"; exec "$@"' "$scratch/pid" "$lanvane" "${args[@]}" \
  >"$scratch/out" 2>&1) &
for _ in $(seq 100); do [ -s "$scratch/pid" ] && break; sleep 0.1; done
pid=$(cat "$scratch/pid" 2>/dev/null || true)
[ -n "$pid" ] || { echo "idle_bench: lanvane did not start" >&2; cat "$scratch/out" >&2; exit 1; }
sleep "$settle"
kill -0 "$pid" 2>/dev/null || { echo "idle_bench: lanvane ended" >&2; cat "$scratch/out" >&2; exit 1; }

# "SWITCHES TICKS NANOSECONDS THREADS" of the process now.
sample() {
  local switches=0 ns=0 threads=0 task stat
  for task in /proc/"$pid"/task/*; do
    threads=$((threads + 1))
    switches=$((switches + $(awk '/^(non)?voluntary_ctxt_switches/ { s += $2 } END { print s + 0 }' \
      "$task/status" 2>/dev/null || echo 0)))
    ns=$((ns + $(cut -d' ' -f1 "$task/schedstat" 2>/dev/null || echo 0)))
  done
  # Fields after the command name, which may hold spaces: utime and stime are the 12th and 13th.
  stat=$(sed 's/.*) //' /proc/"$pid"/stat)
  echo "$switches $(echo "$stat" | awk '{ print $12 + $13 }') $ns $threads"
}

read -r switches0 ticks0 ns0 threads0 < <(sample)
sleep "$span"
read -r switches1 ticks1 ns1 threads1 < <(sample)
kill -0 "$pid" 2>/dev/null || { echo "idle_bench: lanvane ended while measured" >&2; exit 1; }

hz=$(getconf CLK_TCK)
awk -v s="$((switches1 - switches0))" -v t="$((ticks1 - ticks0))" -v ns="$((ns1 - ns0))" \
  -v span="$span" -v hz="$hz" -v threads="$threads1" -v mode="${args[*]:-window}" 'BEGIN {
  per = 60 / span
  printf "lanvane (%s), idle for %d s after %s s, %d threads:\n", mode, span, '"$settle"', threads
  printf "  wake-ups per minute:        %8.1f (goal: a few)\n", s * per
  printf "  CPU ms per minute:          %8.2f (schedstat; goal: under 10)\n", ns / 1e6 * per
  printf "  CPU ms per minute (ticks):  %8.1f (utime + stime, %d ms ticks)\n", t * 1000 / hz * per, 1000 / hz
}'
