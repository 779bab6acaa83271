#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a program on a display of its own (Xvfb) with a tray docked on it (trayer) and a private
# session bus, in a private network namespace (the icon looks at the network): "in-tray.sh
# PROGRAM [ARGUMENT...]". The program waits for the tray itself. Exits 77 (skipped) when no
# network namespace can be had.
set -eu
if [ -z "${LANVANE_IN_NAMESPACE-}" ]; then
  export LANVANE_IN_NAMESPACE=1
  [ "$(id -u)" = 0 ] && exec unshare --net -- "$0" "$@"
  unshare --net --user --map-current-user true 2>/dev/null || {
    echo "in-tray: no private network namespace to be had" >&2
    exit 77
  }
  exec unshare --net --user --map-current-user -- "$0" "$@"
fi
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
  trayer --edge top --align right --widthtype pixel --width 200 --height 24 &
  tray=$!
  status=0
  "$@" || status=$?
  kill $tray 2>/dev/null || true
  exit $status
' in-tray "$@"
