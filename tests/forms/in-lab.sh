#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a program as root in private network, mount and PID namespaces with a private /run (for
# "ip netns") and a private resolver file over /etc/resolv.conf, on a private session bus:
# "in-lab.sh PROGRAM [ARGUMENT...]". The machine's own interfaces, resolver file and buses are
# never touched. Exits 77 (skipped) when not root or when the namespaces cannot be had.
set -eu
if [ -z "${LANVANE_IN_LAB-}" ]; then
  [ "$(id -u)" = 0 ] || { echo "in-lab: needs root to make the networks" >&2; exit 77; }
  unshare -n -m -p -f --mount-proc --propagation private true 2>/dev/null || {
    echo "in-lab: no private namespaces to be had" >&2
    exit 77
  }
  export LANVANE_IN_LAB=1
  exec unshare -n -m -p -f --mount-proc --propagation private -- "$0" "$@"
fi
lab=$(mktemp -d)
mount -t tmpfs tmpfs /run
mkdir -p /run/netns
echo "nameserver 10.200.5.1" > "$lab/resolv.conf"
[ -e /etc/resolv.conf ] && mount --bind "$lab/resolv.conf" /etc/resolv.conf
export NETSH_RESOLV_CONF="$lab/resolv.conf"
ip link set lo up
status=0
dbus-run-session -- "$@" || status=$?
rm -rf "$lab"
exit $status
