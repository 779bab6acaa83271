# SPDX-License-Identifier: GPL-3.0-or-later
# shellcheck shell=bash disable=SC2154  # self and state come from the sourcing harness
# What the namespace harnesses (nm-namespace.sh, networkd-namespace.sh, resolved-namespace.sh)
# share; each sources it after setting
#   self    its own real path (messages start with its name, without .sh)
#   state   its directory under the private /run
# and may set ns_poll (seconds between polls, 0.05 by default) and ns_deps (what a failure
# message says about scripts/deps). It gives:
#   ns_missing WHAT         skip (77) where a service manager runs and CI is unset, else fail (1)
#   ns_need_tools TOOL...   ns_missing unless every TOOL is on PATH
#   ns_need_namespaces      ns_missing unless private network, mount and PID namespaces work
#   wait_for SECONDS DESCRIPTION COMMAND...  polls COMMAND until it succeeds
#   owns_name NAME          NAME is owned on the system bus
#   ns_stop PIDFILE         stops the daemon of PIDFILE and waits (20s, then SIGKILL) for it
#   ns_private_mounts       (inside) private propagation, a tmpfs /run, sysfs read-only
#   ns_overlay DIR NAME     (inside) DIR seen through an overlay kept in $state/NAME-upper
#   ns_system_bus           (inside) a system bus of its own
#   ns_dnsmasq ARGS...      (inside) dnsmasq in the namespace "peer" with ARGS, leases, pid and
#                           log in $state; ns_stop_dhcp stops it
#   ns_start_networkd       (inside) systemd-networkd ($ns_networkd) in the background, its
#                           state directories made as the service's RuntimeDirectory= makes them
#   ns_command SHOW LINES LOG... -- COMMAND...
#                           (inside) runs COMMAND; when it fails and SHOW is not empty, the last
#                           LINES lines of each LOG go to standard error; COMMAND's status
#   ns_subcommand ARGS...   the subcommands every harness has: run (checks, then re-enters $self
#                           as __inside), __inside, check; anything else prints the script's
#                           header to standard error and exits 2
# The caller defines check and inside (the run itself, in the new namespaces).

ns_name=$(basename "$self" .sh)
ns_poll=${ns_poll:-0.05}
ns_deps=${ns_deps:-scripts/deps installs what the tests need}
ns_networkd=/lib/systemd/systemd-networkd

ns_missing() {
  if [ -d /run/systemd/system ] && [ -z "${CI:-}" ]; then
    echo "$ns_name: skipped: $1" >&2
    exit 77
  fi
  echo "$ns_name: $1 ($ns_deps)" >&2
  exit 1
}

ns_need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || ns_missing "$tool is not installed"
  done
}

ns_need_namespaces() {
  [ "$(id -u)" -eq 0 ] || ns_missing "private network and mount namespaces need root"
  unshare -n -m -p -f true 2>/dev/null || ns_missing "cannot make private network and mount namespaces here"
}

wait_for() {
  local seconds=$1 what=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if [ $SECONDS -ge $deadline ]; then
      echo "$ns_name: $what did not come up within ${seconds}s" >&2
      return 1
    fi
    sleep "$ns_poll"
  done
}

owns_name() {
  dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}

ns_stop() {
  local pid
  pid=$(cat "$1")
  kill "$pid" 2>/dev/null || true
  # Not our child when called from a test: wait for the process to go.
  local deadline=$((SECONDS + 20))
  while kill -0 "$pid" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { kill -9 "$pid"; break; }
    sleep 0.05
  done
}

ns_private_mounts() {
  mount --make-rprivate /
  mount -t tmpfs -o mode=755 tmpfs /run
  mkdir -p "$state" /run/dbus /run/netns
  mount -t sysfs -o ro sysfs /sys
}

ns_overlay() {
  local dir=$1 name=$2
  mkdir -p "$state/$name-upper" "$state/$name-work"
  mount -t overlay overlay -o "lowerdir=$dir,upperdir=$state/$name-upper,workdir=$state/$name-work" "$dir"
}

ns_system_bus() {
  dbus-daemon --system --fork --nopidfile
}

ns_dnsmasq() {
  ip netns exec peer dnsmasq --keep-in-foreground --no-resolv --no-hosts --port=0 \
    --bind-interfaces "$@" \
    --dhcp-leasefile="$state/dnsmasq.leases" --pid-file="$state/dnsmasq.pid" --user=root \
    --log-facility="$state/dnsmasq.log" &
  wait_for 10 dnsmasq test -s "$state/dnsmasq.pid"
}

ns_stop_dhcp() {
  local pid
  pid=$(cat "$state/dnsmasq.pid" 2>/dev/null) || return 0
  kill "$pid" 2>/dev/null || true
  while kill -0 "$pid" 2>/dev/null; do sleep 0.05; done
  rm -f "$state/dnsmasq.pid"
}

ns_start_networkd() {
  # What the service's RuntimeDirectory= makes: networkd runs as systemd-network and writes its
  # state files there.
  mkdir -p /run/systemd/netif/links /run/systemd/netif/leases /run/systemd/netif/lldp
  chown -R systemd-network:systemd-network /run/systemd/netif
  "$ns_networkd" >>"$state/networkd.log" 2>&1 &
  echo $! >"$state/networkd.pid"
}

ns_command() {
  local show=$1 lines=$2
  shift 2
  local logs=()
  while [ "$1" != -- ]; do logs+=("$1"); shift; done
  shift
  local status=0
  "$@" || status=$?
  if [ $status -ne 0 ] && [ -n "$show" ]; then
    tail -n "$lines" "${logs[@]}" >&2
  fi
  return $status
}

ns_subcommand() {
  case ${1:-} in
    run)
      shift
      [ $# -gt 0 ] || { echo "usage: $(basename "$self") run COMMAND [ARGS...]" >&2; exit 2; }
      check
      # A PID namespace too: whatever the daemons or the bus started (nm-dispatcher) ends with
      # the run.
      exec unshare -n -m -p -f --mount-proc --propagation private "$self" __inside "$@"
      ;;
    __inside)
      shift
      inside "$@"
      ;;
    check) check ;;
    *)
      sed -n '2,/^set -euo/p' "$self" | sed '$d' >&2
      exit 2
      ;;
  esac
}
