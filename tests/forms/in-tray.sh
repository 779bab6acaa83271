#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a program on a display of its own (Xvfb) with a tray docked on it (trayer) and a private
# session bus: "in-tray.sh PROGRAM [ARGUMENT...]". The program waits for the tray itself.
set -eu
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
  trayer --edge top --align right --widthtype pixel --width 200 --height 24 &
  tray=$!
  status=0
  "$@" || status=$?
  kill $tray 2>/dev/null || true
  exit $status
' in-tray "$@"
